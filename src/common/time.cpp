/*
 * Converts Time between the system clock, civil fields and the texts of the database and of HTTP.
 * A Time holds a UTC instant and a display offset: reading a civil text subtracts the offset to
 * get the instant, and civil() adds it back before splitting into fields, which both formatters
 * build on. Zone rules enter through localOffsetAt alone; the parsers keep the offset written in
 * the text or work in UTC. Input that does not fit gives nullopt, not an exception.
 */
#include "common/time.hpp"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace quillet {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Rounds toward minus infinity, where C++ division rounds toward zero. The second before 1970
// needs this: -1 / 86400 is 0 with remainder -1, the signs differ, so the day becomes -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Falls back to 0 (UTC) outside the bounds or when the lookup fails, so the zero time gets offset
// 0.
std::int32_t localOffsetAt(std::int64_t unixSeconds) {
    // localtime_r cannot represent far-away years on every libc; the zone
    // rules there are meaningless anyway.
    if (unixSeconds < -2208988800 || unixSeconds > 32503680000) return 0;
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Takes exactly n digits, with no sign or blank, and writes out only on success. The length test
// comes first, so callers may pass a pos near the end.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

Time Time::now() {
    const Time t = fromSys(std::chrono::system_clock::now());
    return Time(t.unix_, t.nanos_ / 1000 * 1000, t.offset_);
}

Time Time::fromSys(std::chrono::system_clock::time_point tp, bool utc) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    // Flooring keeps nanos in 0..999999999 before 1970 too: -1 ns becomes second -1 with 999999999
    // ns.
    std::int64_t secs = floorDiv(ns, 1000000000);
    auto nanos = static_cast<std::int32_t>(ns - secs * 1000000000);
    return Time(secs, nanos, utc ? 0 : localOffsetAt(secs));
}

Time Time::fromUnix(std::int64_t unixSeconds, std::int32_t nanos) {
    return Time(unixSeconds, nanos, localOffsetAt(unixSeconds));
}

Time Time::local() const { return withOffset(localOffsetAt(unix_)); }

std::chrono::system_clock::time_point Time::toSys() const {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_) + nanoseconds(nanos_)));
}

Time::Civil Time::civil() const {
    // Shifts to local seconds first, then splits them as if they were UTC: unix 0 at offset 3600
    // gives 01:00:00 on 1970-01-01.
    std::int64_t local = unix_ + offset_;
    std::int64_t day = floorDiv(local, 86400);
    std::int64_t sod = local - day * 86400;
    year_month_day ymd{sys_days{days{day}}};
    Civil c{};
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    c.hour = static_cast<int>(sod / 3600);
    c.minute = static_cast<int>((sod / 60) % 60);
    c.second = static_cast<int>(sod % 60);
    // day % 7 lies in -6..6, and adding 11 makes it positive: day 0 gives 4 (Thursday), day -1
    // gives 10 % 7 = 3 (Wednesday).
    c.weekday = static_cast<int>((floorDiv(day, 1) % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    return c;
}

std::string formatDbTime(const Time& t) {
    Time::Civil c = t.civil();
    std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                  c.hour, c.minute, c.second);
    if (t.nanos() != 0) {
        // Padding to nine digits keeps leading zeros: 5000000 ns becomes 005000000, then 005. A
        // nonzero digit stops the trimming.
        std::string f = fmt::format("{:09d}", t.nanos());
        while (f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    int off = t.offsetSeconds();
    // The sign is taken apart from the hours, which lose it below one hour: -1800 prints as
    // -00:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
    return out;
}

std::optional<Time> parseDbTime(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The size test stands before the first index into s, so the separators up to s[16] can be
    // read.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        std::int64_t v = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            // Digits past the ninth are skipped, not rounded. Fewer are scaled up below: .5 gives
            // v = 5, n = 1 and, after eight steps, 500000000.
            if (n < 9) { v = v * 10 + (s[pos] - '0'); ++n; }
            ++pos;
        }
        if (n == 0) return std::nullopt;
        for (int k = n; k < 9; ++k) v *= 10;
        nanos = static_cast<std::int32_t>(v);
    }
    std::int32_t offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
            return std::nullopt;
        }
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        // Text without a zone names no instant and is refused.
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                       std::chrono::day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    std::int64_t day = sys_days{ymd}.time_since_epoch().count();
    // The fields are local, so the offset comes off: 1970-01-01 01:00:00+01:00 is 3600 - 3600 = 0.
    std::int64_t unix = day * 86400 + h * 3600 + mi * 60 + se - offset;
    return Time(unix, nanos, offset);
}

std::optional<Time> fromCivil(int year, int month, int day, int hour, int minute, int second,
                              std::int32_t offsetSeconds) {
    // Tested before the casts, because chrono's month and day do not hold values above 255
    // faithfully and ok() could then pass a wrong one.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // Second 60, as a leap second is written, is let through and rolls over: 23:59:60 becomes
    // 00:00:00 of the next day. parseDbTime refuses it.
    if (!ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    std::int64_t days = sys_days{ymd}.time_since_epoch().count();
    std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
    return Time(local - offsetSeconds, 0, offsetSeconds);
}

std::string formatHttpDate(const Time& t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Time::Civil c = t.withOffset(0).civil();
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday], c.day,
                       kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::optional<std::int64_t> parseHttpDate(std::string_view s) {
    static constexpr const char* kFormats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    std::string text(s);
    for (const char* f : kFormats) {
        // Cleared for each form, since a failed strptime may leave fields set. A match must also
        // reach the end of the text.
        std::tm tm{};
        const char* end = ::strptime(text.c_str(), f, &tm);
        if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(::timegm(&tm));
    }
    return std::nullopt;
}

}  // namespace quillet
