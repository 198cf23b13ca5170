// INI files read with the Windows profile rules: case-blind section and key
// names, the first occurrence wins, values trimmed of surrounding blanks and of
// one pair of matching quotes, ';' lines are comments, values cut to the buffer.
#pragma once

#include <string>
#include <vector>

namespace tarn {

class IniFile {
public:
    // Parses INI text; never fails (unreadable lines are ignored, as Windows does).
    void Parse(const std::string& text);
    // Parses the same way, and also finds the first line those rules pass over or
    // bend: a NUL byte, a section header without ']' or without a name, a line that
    // is neither a section nor key=value, an empty key, a key outside any section.
    // False with its 1-based line number and the reason; the object then holds
    // the lines before it.
    bool ParseStrict(const std::string& text, int* bad_line, std::string* reason);
    // Loads a file; false when it cannot be read (the object is then empty).
    bool Load(const std::string& path);
    // Finds a value; false when the section or key is absent.
    bool Get(const std::string& section, const std::string& key, std::string* value) const;
    // The same, with the 1-based line of the key.
    bool Get(const std::string& section, const std::string& key, std::string* value, int* line) const;
    // The line of a section's header; 0 when absent.
    int SectionLine(const std::string& section) const;
    // Key names of a section in file order (empty when absent).
    std::vector<std::string> Keys(const std::string& section) const;

private:
    struct Entry {
        std::string key, value;
        int line;
    };
    struct Section {
        std::string name;
        int line;
        std::vector<Entry> entries;
    };
    // The one parser of both forms; with `strict`, stops at the first fault.
    bool ParseLines(const std::string& text, bool strict, int* bad_line, std::string* reason);
    std::vector<Section> sections_;
};

// GetPrivateProfileString: copies the value (or `def` when absent, with its
// trailing blanks removed) into out[size], cut to size - 1 bytes and always
// NUL-terminated. Returns the number of bytes copied. A missing file gives `def`.
unsigned GetProfileString(const char* section, const char* key, const char* def, char* out,
                          unsigned size, const char* file);

// GetPrivateProfileInt: the leading decimal number of the value, or `def` when
// the key is absent. A value that does not start with a number reads as 0.
int GetProfileInt(const char* section, const char* key, int def, const char* file);

// WritePrivateProfileString: sets (or, with value == nullptr, removes) a key,
// creating the section and the file as needed. The file is replaced atomically.
// Returns true on success.
bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file);

}  // namespace tarn
