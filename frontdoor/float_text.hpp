// Doubles to and from text as Python's float does, without Python. A
// double as Python's repr writes it: the shortest digits
// that read back to the same double (std::to_chars finds them, as Python's
// dtoa does: the shortest, and of those the nearest), laid out as repr lays
// them out: positional for decimal exponents -4 <= e < 16 (with ".0" after
// an integer), else d.ddde-XX with a sign and at least two exponent digits.
#pragma once

#include <charconv>
#include <cmath>
#include <cstring>

namespace massdrift::frontdoor::float_text {

// The longest text: a sign, "0.000" and 17 digits, or a sign, 17 digits, a
// point and "e-308".
inline constexpr int longest = 32;

// Writes repr(x) at out (room for `longest` characters); returns its length.
inline int repr(double x, char *out) noexcept {
    char *at = out;
    if (std::isnan(x)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::signbit(x)) {
        *at++ = '-';
        x = -x;
    }
    if (std::isinf(x)) {
        std::memcpy(at, "inf", 3);
        return static_cast<int>(at - out) + 3;
    }
    if (x == 0.0) {
        std::memcpy(at, "0.0", 3);
        return static_cast<int>(at - out) + 3;
    }
    // d[.ddd]e(+|-)XX: the digits and the decimal exponent of the first.
    char scientific[longest];
    const char *end = std::to_chars(scientific, scientific + longest, x, std::chars_format::scientific).ptr;
    char digits[20];
    int count = 0;
    const char *p = scientific;
    for (; *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    const char *exponent_text = p + 1;
    int exponent = 0;
    std::from_chars(exponent_text + (*exponent_text == '+'), end, exponent);
    if (exponent < -4 || exponent >= 16) {
        *at++ = digits[0];
        if (count > 1) {
            *at++ = '.';
            std::memcpy(at, digits + 1, static_cast<std::size_t>(count - 1));
            at += count - 1;
        }
        // to_chars writes the exponent as repr does: e+16, e-05, e-308.
        const std::size_t tail = static_cast<std::size_t>(end - p);
        std::memcpy(at, p, tail);
        return static_cast<int>(at - out + static_cast<std::ptrdiff_t>(tail));
    }
    if (exponent < 0) {
        *at++ = '0';
        *at++ = '.';
        for (int k = -1; k > exponent; --k)
            *at++ = '0';
        std::memcpy(at, digits, static_cast<std::size_t>(count));
        return static_cast<int>(at - out) + count;
    }
    const int whole = exponent + 1;
    if (count <= whole) {
        std::memcpy(at, digits, static_cast<std::size_t>(count));
        at += count;
        for (int k = count; k < whole; ++k)
            *at++ = '0';
        *at++ = '.';
        *at++ = '0';
        return static_cast<int>(at - out);
    }
    std::memcpy(at, digits, static_cast<std::size_t>(whole));
    at += whole;
    *at++ = '.';
    std::memcpy(at, digits + whole, static_cast<std::size_t>(count - whole));
    return static_cast<int>(at - out) + count - whole;
}

// The double that text [first, last) names, where it is a plain decimal:
// an optional '-', digits with at most one point among them, an optional
// exponent (e or E, an optional sign, digits). Those are correctly rounded
// by std::from_chars as by Python's float(); false for anything else
// (spaces, '+', underscores, inf, nan, a value out of range), which the
// caller reads its own way.
inline bool plain_decimal(const char *first, const char *last, double &value) noexcept {
    const char *p = first + (first < last && *first == '-');
    int digits = 0, points = 0;
    for (; p < last && ((*p >= '0' && *p <= '9') || *p == '.'); ++p)
        *p == '.' ? ++points : ++digits;
    if (digits == 0 || points > 1)
        return false;
    if (p < last) {
        if (*p != 'e' && *p != 'E')
            return false;
        ++p;
        if (p < last && (*p == '+' || *p == '-'))
            ++p;
        const char *exponent = p;
        for (; p < last && *p >= '0' && *p <= '9'; ++p) {
        }
        if (p == exponent || p != last)
            return false;
    }
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    return error == std::errc() && end == last;
}

}  // namespace massdrift::frontdoor::float_text
