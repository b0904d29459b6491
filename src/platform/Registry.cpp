/*
 * Keeps each registry key as a text file that is read whole into a list of entries, one per line,
 * and written back whole. Load parses every line into an Entry that keeps its raw text, so
 * comments and unreadable lines survive a rewrite byte for byte. Find, QueryValue and EnumValue
 * read that list, while SetValue and ReplaceAllStrings edit it and then call WriteFile, putting
 * the old list back if the write fails. Value data is held as the bytes the registry API returns,
 * and the line helpers convert it to and from the file's quoted UTF-8 and hex dword text. Open and
 * Create each build a key from a hive and path and load it before returning it.
 */
#include "platform/Registry.h"

#include "platform/AtomicFile.h"
#include "platform/ProgramPath.h"
#include "platform/TextConversion.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// ---- UTF-16 data ----------------------------------------------------------------

std::vector<uint8_t> Utf16Bytes(std::u16string_view text)
{
    // Little-endian UTF-16: each unit gives its low byte first, so u"A" (0x0041) becomes 41 00.
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 2);
    for (const char16_t c : text)
    {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

std::u16string Utf16FromBytes(const std::vector<uint8_t>& bytes)
{
    std::u16string text;
    text.reserve(bytes.size() / 2);
    // Pairs bytes low byte first; an odd last byte is dropped, so 3 bytes give one character.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    {
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
}

// ---- Line format ----------------------------------------------------------------

std::string Quote(std::string_view text)
{
    // Escapes only the four characters Unquote knows (backslash, quote, CR, LF), so any name or
    // text written here parses back to the same bytes; a"b becomes "a\"b".
    std::string out = "\"";
    for (const char c : text)
    {
        switch (c)
        {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// Reads a quoted string starting at line[pos] (the opening quote); pos ends after
// the closing quote.
bool Unquote(std::string_view line, size_t& pos, std::string& out)
{
    if (pos >= line.size() || line[pos] != '"')
    {
        return false;
    }
    out.clear();
    // Stops at the first unescaped quote; a line that ends first, a trailing backslash or any
    // other escape fails, leaving a partial string in out.
    for (++pos; pos < line.size(); ++pos)
    {
        char c = line[pos];
        if (c == '"')
        {
            ++pos;
            return true;
        }
        if (c == '\\')
        {
            if (++pos == line.size())
            {
                return false;
            }
            switch (line[pos])
            {
            case '\\':
                c = '\\';
                break;
            case '"':
                c = '"';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            default:
                return false;
            }
        }
        out.push_back(c);
    }
    return false;
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool OnlySpaceFrom(std::string_view line, size_t pos)
{
    return line.find_first_not_of(" \t", pos) == std::string_view::npos;
}

bool ParseDword(std::string_view digits, uint32_t& value)
{
    // Digits end at the first space or tab; at most 8 hex digits in either case are taken, so
    // "0000001b" gives 27 and a ninth digit fails instead of overflowing.
    digits = digits.substr(0, digits.find_first_of(" \t"));
    if (digits.empty() || digits.size() > 8)
    {
        return false;
    }
    value = 0;
    for (const char c : digits)
    {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
        {
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

std::vector<uint8_t> DwordBytes(uint32_t value)
{
    // Little-endian, as the registry returns a dword: 27 gives 1b 00 00 00.
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// The value part after '=': dword:xxxxxxxx or "text".
bool ParseData(std::string_view line, size_t pos, RegistryType& type, std::vector<uint8_t>& data)
{
    constexpr std::string_view kDword = "dword:";
    if (line.substr(pos, kDword.size()) == kDword)
    {
        // After the digits only spaces or tabs may follow, so "dword:1b ;x" fails.
        const std::string_view rest = line.substr(pos + kDword.size());
        uint32_t value = 0;
        const size_t end = rest.find_first_of(" \t");
        if (!ParseDword(rest, value) ||
            (end != std::string_view::npos && !OnlySpaceFrom(rest, end)))
        {
            return false;
        }
        type = RegistryType::Dword;
        data = DwordBytes(value);
        return true;
    }
    std::string text;
    std::u16string wide;
    // The text must be one quoted string followed only by blanks, and it must be valid UTF-8 to
    // become UTF-16.
    if (!Unquote(line, pos, text) || !OnlySpaceFrom(line, pos) || !Utf8ToUtf16Strict(text, wide))
    {
        return false;
    }
    type = RegistryType::String;
    data = Utf16Bytes(wide);
    return true;
}

// One line of a key file: the value name (left empty for comments and for lines
// whose name cannot be read) and whether the value itself is readable.
bool ParseValueLine(std::string_view line, std::string& name, RegistryType& type,
                    std::vector<uint8_t>& data)
{
    size_t pos = line.find_first_not_of(" \t");
    // The file is UTF-8: a name that is not cannot be read, as two such names could
    // stand for one and the same name to a caller.
    std::u16string wideName;
    if (pos == std::string_view::npos || line[pos] == ';' || !Unquote(line, pos, name) ||
        !Utf8ToUtf16Strict(name, wideName))
    {
        name.clear();
        return false;
    }
    // From here a failure keeps the name, so the line still hides earlier lines of that name:
    // QueryValue reports it as missing and SetValue replaces it.
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos || line[pos] != '=')
    {
        return false;
    }
    // Blanks may surround '=', but the value must start on the same line.
    pos = line.find_first_not_of(" \t", pos + 1);
    return pos != std::string_view::npos && ParseData(line, pos, type, data);
}

// A name that a written line can carry back: not empty, and UTF-8 like the file.
bool UsableName(std::string_view name)
{
    std::u16string wide;
    return !name.empty() && Utf8ToUtf16Strict(name, wide);
}

const char* HiveName(RegistryHive hive)
{
    // Any hive other than LocalMachine is the current user's.
    return hive == RegistryHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string HomeFolder()
{
    // HOME wins; without it the password database's home folder is used, and "." when that is
    // unknown too.
    if (auto home = GetEnvironment("HOME"))
    {
        return *home;
    }
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : ".";
}

std::string_view TrimSeparators(std::string_view path)
{
    // Strips leading and trailing slashes of both kinds, so "\Software\App\" becomes
    // "Software\App"; inner separators stay.
    while (!path.empty() && (path.front() == '\\' || path.front() == '/'))
    {
        path.remove_prefix(1);
    }
    while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
    {
        path.remove_suffix(1);
    }
    return path;
}

// Creates the missing folders of `folder`; each one it creates gets exactly `mode`
// (whatever the umask), folders that exist stay as they are.
bool CreateFolders(const std::string& folder, int mode, int& error)
{
    // Builds the path one component at a time; for an absolute path the first component is "/",
    // which already exists.
    std::filesystem::path partial;
    for (const auto& part : std::filesystem::path(folder))
    {
        partial /= part;
        // mkdir applies the umask to mode, so chmod afterwards sets the exact bits. An empty
        // folder has no components and succeeds at once.
        if (mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0)
        {
            if (chmod(partial.c_str(), static_cast<mode_t>(mode)) != 0)
            {
                error = errno;
                return false;
            }
        }
        else if (errno != EEXIST)
        {
            error = errno;
            return false;
        }
    }
    error = 0;
    return true;
}

} // namespace

CRegistryKey::CRegistryKey(std::string filePath) : m_filePath(std::move(filePath)) {}

std::string CRegistryKey::HiveRoot(RegistryHive hive)
{
    // The override puts both hives side by side under one folder; otherwise the machine hive lives
    // in a fixed folder under /etc and the user hive under XDG_CONFIG_HOME or ~/.config.
    if (auto root = GetEnvironment("TARVIQEN_REGISTRY"))
    {
        return *root + "/" + HiveName(hive);
    }
    if (hive == RegistryHive::LocalMachine)
    {
        return std::string("/etc/tarviqen/registry/") + HiveName(hive);
    }
    const std::string config =
        GetEnvironment("XDG_CONFIG_HOME").value_or(HomeFolder() + "/.config");
    return config + "/tarviqen/registry/" + HiveName(hive);
}

std::string CRegistryKey::KeyFilePath(RegistryHive hive, std::string_view path)
{
    // Example: "\Software\App\" gives <root>/Software/App.reg, and the subkey "Software\App\Sub"
    // lands at <root>/Software/App/Sub.reg, inside the folder named like its parent's file.
    std::string relative(TrimSeparators(path));
    for (char& c : relative)
    {
        c = c == '\\' ? '/' : c;
    }
    return HiveRoot(hive) + "/" + relative + ".reg";
}

std::unique_ptr<CRegistryKey> CRegistryKey::Open(RegistryHive hive, std::string_view path,
                                                 int& error)
{
    std::unique_ptr<CRegistryKey> key(new CRegistryKey(KeyFilePath(hive, path)));
    // On failure the key is discarded and error keeps the reason Load reported.
    if (!key->Load(error))
    {
        return nullptr;
    }
    return key;
}

std::unique_ptr<CRegistryKey> CRegistryKey::Create(RegistryHive hive, std::string_view path,
                                                   int& error)
{
    std::unique_ptr<CRegistryKey> key(new CRegistryKey(KeyFilePath(hive, path)));
    // Folders come first so that the key file can be created; only folders made now get
    // FOLDER_MODE.
    if (!CreateFolders(std::filesystem::path(key->m_filePath).parent_path(), FOLDER_MODE, error))
    {
        return nullptr;
    }
    // An existing file is simply opened; any read error other than a missing file ends the call.
    if (key->Load(error))
    {
        return key;
    }
    if (error != ENOENT)
    {
        return nullptr;
    }
    // Another process may create the key at the same moment: then its file is opened.
    const std::string header = std::string("; TarviQen registry key ") + HiveName(hive) + "\\" +
                               std::string(TrimSeparators(path)) + "\n";
    if (!CreateFileAtomically(key->m_filePath, header, error, FILE_MODE) && error != EEXIST)
    {
        return nullptr;
    }
    // Loaded again so the entries hold whichever file now exists, this header or the other
    // creator's content.
    return key->Load(error) ? std::move(key) : nullptr;
}

bool CRegistryKey::Delete(RegistryHive hive, std::string_view path)
{
    const std::string filePath = KeyFilePath(hive, path);
    // The file and the subkey folder are removed separately: a key with only subkeys, or only a
    // file, still counts as deleted.
    const bool fileRemoved = unlink(filePath.c_str()) == 0;
    std::error_code ec;
    // Dropping the 4 characters of ".reg" gives the folder of subkeys.
    const std::string folder = filePath.substr(0, filePath.size() - 4);
    const auto removed = std::filesystem::remove_all(folder, ec);
    // False when neither existed or the folder could not be fully removed.
    return !ec && (fileRemoved || removed > 0);
}

bool CRegistryKey::Load(int& error)
{
    std::string content;
    if (!ReadWholeFile(m_filePath, content, error))
    {
        return false;
    }
    // Only one byte order mark is taken off; WriteFile doubles one that a first line starts with.
    if (content.starts_with(UTF8_BOM))
    {
        content.erase(0, UTF8_BOM.size());
    }
    // Cleared only after a successful read, so a failed reload leaves the old entries in place.
    m_entries.clear();
    std::string_view rest = content;
    // A final newline adds no empty entry, because rest is empty after it; empty lines in between
    // become entries with no name.
    while (!rest.empty())
    {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        // Every line becomes an entry, readable or not, so WriteFile can write unchanged lines
        // back as they were.
        Entry entry;
        entry.rawLine = std::string(line);
        entry.readable = ParseValueLine(line, entry.name, entry.type, entry.data);
        m_entries.push_back(std::move(entry));
    }
    error = 0;
    return true;
}

const CRegistryKey::Entry* CRegistryKey::Find(std::string_view name) const
{
    // A name that appears twice: the later line wins, as when a key is imported.
    const Entry* found = nullptr;
    // Scans every entry without stopping, so the last match is returned; lines with no name never
    // match.
    for (const Entry& entry : m_entries)
    {
        if (!entry.name.empty() && EqualsNoCase(entry.name, name))
        {
            found = &entry;
        }
    }
    return found;
}

bool CRegistryKey::QueryValue(std::string_view name, RegistryType& type,
                              std::vector<uint8_t>& data) const
{
    const Entry* entry = Find(name);
    if (entry == nullptr || !entry->readable)
    {
        return false;
    }
    type = entry->type;
    data = entry->data;
    return true;
}

bool CRegistryKey::QueryDword(std::string_view name, uint32_t& value) const
{
    RegistryType type{};
    std::vector<uint8_t> data;
    // More than 4 bytes cannot be a dword; fewer are read as they are, so 1b 00 gives 27.
    if (!QueryValue(name, type, data) || data.size() > 4)
    {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < data.size(); ++i)
    {
        value |= static_cast<uint32_t>(data[i]) << (8 * i);
    }
    return true;
}

bool CRegistryKey::QueryString(std::string_view name, std::u16string& value, size_t maxBytes) const
{
    RegistryType type{};
    std::vector<uint8_t> data;
    // Odd byte counts cannot be UTF-16, and maxBytes caps the data length, not the character
    // count.
    if (!QueryValue(name, type, data) || data.size() > maxBytes || data.size() % 2 != 0)
    {
        return false;
    }
    value = Utf16FromBytes(data);
    return true;
}

bool CRegistryKey::SetDword(std::string_view name, uint32_t value)
{
    return SetValue(name, RegistryType::Dword, DwordBytes(value));
}

bool CRegistryKey::SetString(std::string_view name, std::u16string_view value)
{
    return SetValue(name, RegistryType::String, Utf16Bytes(value));
}

CRegistryKey::Entry CRegistryKey::MakeEntry(std::string_view name, RegistryType type,
                                            std::vector<uint8_t> data)
{
    Entry entry;
    entry.name = std::string(name);
    entry.readable = true;
    entry.type = type;
    if (type == RegistryType::Dword)
    {
        // 8 hex digits plus the terminator.
        char digits[9];
        uint32_t value = 0;
        // At most the first 4 bytes count; missing bytes stay zero.
        for (size_t i = 0; i < data.size() && i < 4; ++i)
        {
            value |= static_cast<uint32_t>(data[i]) << (8 * i);
        }
        // Always 8 lower-case digits: 27 is written 0000001b.
        std::snprintf(digits, sizeof(digits), "%08x", value);
        entry.rawLine = Quote(entry.name) + "=dword:" + digits;
    }
    else
    {
        // What is read back is what the file holds (unpaired surrogates become U+FFFD).
        const std::string text = Utf16ToUtf8(Utf16FromBytes(data));
        data = Utf16Bytes(Utf8ToUtf16(text));
        entry.rawLine = Quote(entry.name) + "=" + Quote(text);
    }
    entry.data = std::move(data);
    return entry;
}

bool CRegistryKey::SetValue(std::string_view name, RegistryType type, std::vector<uint8_t> data)
{
    // Empty names and names that are not UTF-8 are refused before anything changes.
    if (!UsableName(name))
    {
        m_nLastError = EINVAL;
        return false;
    }
    // A value set anew keeps the spelling of its name, as the registry does.
    const Entry* existing = Find(name);
    Entry entry = MakeEntry(existing != nullptr ? existing->name : name, type, std::move(data));

    // A copy to restore if the write fails, so the list never disagrees with the file.
    std::vector<Entry> previous = m_entries;
    size_t position = m_entries.size();
    for (size_t i = m_entries.size(); i-- > 0;)
    {
        if (!m_entries[i].name.empty() && EqualsNoCase(m_entries[i].name, name))
        {
            m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
            position = i;
        }
    }
    m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
    if (!WriteFile())
    {
        m_entries = std::move(previous);
        return false;
    }
    return true;
}

bool CRegistryKey::EnumValue(size_t index, std::string& name, RegistryType& type,
                             std::vector<uint8_t>& data) const
{
    size_t found = 0;
    for (const Entry& entry : m_entries)
    {
        // Only the line Find returns counts for each name, so an earlier duplicate is skipped.
        // When that later line is unreadable, the name is not listed at all, just as QueryValue
        // fails for it.
        if (entry.name.empty() || Find(entry.name) != &entry || !entry.readable)
        {
            continue;
        }
        if (found++ == index)
        {
            name = entry.name;
            type = entry.type;
            data = entry.data;
            return true;
        }
    }
    return false;
}

bool CRegistryKey::ReplaceAllStrings(
    const std::vector<std::pair<std::string, std::u16string>>& values)
{
    std::vector<Entry> entries;
    // The first line names the key, as a created key's file does.
    if (!m_entries.empty() && m_entries.front().name.empty() &&
        m_entries.front().rawLine.starts_with(";"))
    {
        entries.push_back(m_entries.front());
    }
    for (const auto& [name, text] : values)
    {
        // Every name is checked before m_entries changes, so a bad one leaves the key untouched;
        // duplicate names among the values are all written, and the later one wins on reading.
        if (!UsableName(name))
        {
            m_nLastError = EINVAL;
            return false;
        }
        entries.push_back(MakeEntry(name, RegistryType::String, Utf16Bytes(text)));
    }
    // After the swap, entries holds the old list, ready to restore if the write fails.
    std::swap(entries, m_entries);
    if (!WriteFile())
    {
        m_entries = std::move(entries);
        return false;
    }
    return true;
}

bool CRegistryKey::WriteFile()
{
    std::string content;
    for (const Entry& entry : m_entries)
    {
        content += entry.rawLine;
        // Reading takes one carriage return off a line's end: a kept line that ends
        // in one more (an unreadable value) must not come back as another line.
        content += entry.rawLine.ends_with('\r') ? "\r\n" : "\n";
    }
    // Reading takes one byte order mark off the file's start: a kept first line that
    // begins with one more gets it back, or that line would read differently.
    if (content.starts_with(UTF8_BOM))
    {
        content.insert(0, UTF8_BOM);
    }
    int error = 0;
    // The errno goes to m_nLastError for LastError; the callers restore the list.
    if (!WriteFileAtomically(m_filePath, content, error, FILE_MODE))
    {
        m_nLastError = error;
        return false;
    }
    return true;
}
