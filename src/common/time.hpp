// A point in time with the UTC offset it is shown in.
//
// std::chrono's nanosecond clock cannot reach year 1, yet the zero time
// (0001-01-01 00:00:00 UTC) is a value records carry and the database
// stores, so Time keeps whole seconds and nanoseconds apart.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

class Time {
public:
    // Seconds from 1970-01-01 UTC to 0001-01-01 UTC.
    static constexpr std::int64_t kZeroUnix = -62135596800;

    constexpr Time() = default;
    constexpr Time(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds)
        : unix_(unixSeconds), nanos_(nanos), offset_(offsetSeconds) {}

    // The current time in the process's local zone, to the microsecond: the
    // finest a stored time keeps on either storage engine (PostgreSQL's
    // timestamptz), so a time read back equals the one written.
    static Time now();
    // A system-clock point shown in the local zone (or UTC when utc is set).
    static Time fromSys(std::chrono::system_clock::time_point tp, bool utc = false);
    // Local civil time; offset looked up for that moment.
    static Time fromUnix(std::int64_t unixSeconds, std::int32_t nanos = 0);

    bool isZero() const noexcept { return unix_ == kZeroUnix && nanos_ == 0; }
    std::int64_t unixSeconds() const noexcept { return unix_; }
    std::int32_t nanos() const noexcept { return nanos_; }
    std::int32_t offsetSeconds() const noexcept { return offset_; }
    std::chrono::system_clock::time_point toSys() const;

    // The same instant shown in another zone.
    Time withOffset(std::int32_t offsetSeconds) const { return Time(unix_, nanos_, offsetSeconds); }
    Time local() const;
    Time addSeconds(std::int64_t s) const { return Time(unix_ + s, nanos_, offset_); }

    // Instants compare; the display offset takes no part.
    friend bool operator==(const Time& a, const Time& b) noexcept {
        return a.unix_ == b.unix_ && a.nanos_ == b.nanos_;
    }
    friend std::strong_ordering operator<=>(const Time& a, const Time& b) noexcept {
        if (auto c = a.unix_ <=> b.unix_; c != 0) return c;
        return a.nanos_ <=> b.nanos_;
    }

    // Civil fields in the time's own offset.
    struct Civil {
        int year, month, day, hour, minute, second;
        int weekday;  // 0 = Sunday
    };
    Civil civil() const;

private:
    std::int64_t unix_ = kZeroUnix;  // seconds since 1970-01-01 UTC
    std::int32_t nanos_ = 0;         // 0..999999999
    std::int32_t offset_ = 0;        // seconds east of UTC, for display
};

// The instant of a civil date and time as written with a UTC offset
// (seconds east of UTC), shown in that offset; nullopt for a date that does
// not exist or a time of day out of range.
std::optional<Time> fromCivil(int year, int month, int day, int hour, int minute, int second,
                              std::int32_t offsetSeconds);

// Stored text of the database: 2024-03-05 14:07:09.5+01:00 (fraction
// trimmed, left out when zero), in the time's own offset.
std::string formatDbTime(const Time& t);
// Reads the stored text back; also accepts the ISO "T" separator and a
// trailing "Z", which other writers of SQLite files use.
std::optional<Time> parseDbTime(std::string_view s);

// RFC 1123 form used by HTTP and cookies: Mon, 02 Jan 2006 15:04:05 GMT.
std::string formatHttpDate(const Time& t);

// formatHttpDate for a time asked for again and again within a second (a
// Date header, a cookie's Expires on every page): the text of the last
// second asked for is kept. One per use and thread (thread_local).
class HttpDateCache {
public:
    const std::string& text(const Time& t) {
        if (text_.empty() || t.unixSeconds() != second_) {
            text_ = formatHttpDate(t);
            second_ = t.unixSeconds();
        }
        return text_;
    }

private:
    std::int64_t second_ = 0;
    std::string text_;
};
// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime);
// seconds since 1970 UTC.
std::optional<std::int64_t> parseHttpDate(std::string_view s);

}  // namespace quillet
