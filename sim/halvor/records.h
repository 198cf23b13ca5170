// Central server simulator: fixed-width records driven by the field tables of
// halvor_types.h, and the small text helpers the server's checks need.
#pragma once

#include <string>

#include "sim/halvor/halvor_types.h"

namespace halvor {

// Width in bytes of a record laid out by `table`.
size_t RecordWidth(const WireField* table);

// One fixed-width record. A new record is blank: spaces, raw fields zero.
class WireRecord {
  public:
    explicit WireRecord(const WireField* table);

    // Takes the first RecordWidth bytes of `bytes`. Returns 1, or 0 (record left
    // blank) when fewer bytes are given.
    int Parse(const char* bytes, size_t n);

    // A text field without its trailing spaces; a raw field as one byte, or
    // empty when it holds a zero byte.
    std::string Get(const char* name) const;
    // The field's bytes exactly as they stand.
    std::string Raw(const char* name) const;
    // Stores a text cut to the field width and padded with spaces; a raw field
    // takes the first byte of the value, or a zero byte for an empty value.
    void Set(const char* name, const std::string& value);

    const std::string& bytes() const { return bytes_; }

  private:
    // Offset and width of a field; aborts on a name the table lacks (a
    // programming error, never outside input).
    void Locate(const char* name, size_t* offset, int* width, bool* raw) const;

    const WireField* table_;
    std::string bytes_;
};

// Trailing spaces removed.
std::string TrimRight(const std::string& s);
// Leading and trailing spaces and tabs removed.
std::string Trim(const std::string& s);
// Cut to `width` and padded with spaces.
std::string PadTo(const std::string& s, size_t width);
// Codes compare as their first 8 characters, space-padded and upper-cased.
bool CodeEquals(const std::string& a, const std::string& b);
// Parses a decimal text of digits only (after trailing spaces are removed);
// false for an empty or non-digit text or a value above `max`.
bool ParseDecimal(const std::string& text, unsigned long long max, unsigned long long* value);

// Lower-case hex of the MD5 digest of `data` (the digest text of passwords).
std::string Hex32(const std::string& data);

// A peer's text made safe for a log line: control bytes become \xNN;
// GBK and ASCII text stay as they are.
std::string Printable(const std::string& s);

// Current local time as YYYYMMDDhhmmss.
std::string NowText();

}  // namespace halvor
