// The zone DOS's clock runs in: the host's local zone, or a POSIX TZ rule
// (DOS_TZ) worked out here, so the process's own TZ stays as it was.
#include <cstring>
#include <ctime>

#include "machine.hpp"

namespace dos {
namespace internal {

namespace {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

int64_t year_of(int64_t seconds) {
    int64_t days = floor_div(seconds, 86400);
    int64_t y = 1970 + floor_div(days * 400, 146097);
    while (days_from_civil(y, 1, 1) > days) --y;
    while (days_from_civil(y + 1, 1, 1) <= days) ++y;
    return y;
}

// A change of the rule in year y, as seconds of local wall time since 1970.
int64_t change_in(const zone_change& c, int64_t y) {
    int64_t first = days_from_civil(y, 1, 1), day;
    switch (c.kind) {
    case zone_change::julian: day = first + c.day - 1 + (leap(y) && c.day >= 60); break;
    case zone_change::zero_based: day = first + c.day; break;
    default: {
        static const unsigned lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        unsigned length = lengths[c.month - 1] + (c.month == 2 && leap(y));
        int64_t month_first = days_from_civil(y, c.month, 1);
        int weekday = int((month_first % 7 + 11) % 7);  // 1970-01-01 was a Thursday
        unsigned date = 1 + unsigned((c.weekday - weekday + 7) % 7) + (c.week - 1) * 7;
        while (date > length) date -= 7;
        day = month_first + date - 1;
    }
    }
    return day * 86400 + c.time;
}

bool summer_at(const time_zone& z, int64_t utc) {
    if (!z.has_summer) return false;
    int64_t y = year_of(utc - z.standard_west);
    // The start is reckoned in standard time, the end in summer time.
    int64_t start = change_in(z.start, y) + z.standard_west;
    int64_t end = change_in(z.end, y) + z.summer_west;
    return start < end ? utc >= start && utc < end : !(utc >= end && utc < start);
}

// POSIX TZ text, read by hand where it is small.
struct reader {
    const char* p;
    bool name() {
        const char* start = p;
        if (*p == '<') {
            while (*++p && *p != '>')
                if (!std::strchr("+-", *p) && !(*p >= '0' && *p <= '9') && !((*p | 0x20) >= 'a' && (*p | 0x20) <= 'z'))
                    return false;
            if (*p != '>' || p - start < 4) return false;
            ++p;
            return true;
        }
        while ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'z') ++p;
        return p - start >= 3;
    }
    bool number(int low, int high, int& value) {
        if (*p < '0' || *p > '9') return false;
        value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p++ - '0');
            if (value > high) return false;
        }
        return value >= low;
    }
    // [+|-]hh[:mm[:ss]] in seconds.
    bool clock(int most_hours, int32_t& seconds) {
        int sign = 1;
        if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
        int h, m = 0, s = 0;
        if (!number(0, most_hours, h)) return false;
        if (*p == ':' && (++p, !number(0, 59, m))) return false;
        if (*p == ':' && (++p, !number(0, 59, s))) return false;
        seconds = sign * (h * 3600 + m * 60 + s);
        return true;
    }
    bool change(zone_change& c) {
        int a, b, d;
        if (*p == 'J') {
            ++p;
            if (!number(1, 365, a)) return false;
            c = {zone_change::julian, uint16_t(a), 0, 0, 0, 7200};
        } else if (*p == 'M') {
            ++p;
            if (!number(1, 12, a) || *p++ != '.' || !number(1, 5, b) || *p++ != '.' || !number(0, 6, d)) return false;
            c = {zone_change::month_week_day, 0, uint8_t(a), uint8_t(b), uint8_t(d), 7200};
        } else {
            if (!number(0, 365, a)) return false;
            c = {zone_change::zero_based, uint16_t(a), 0, 0, 0, 7200};
        }
        return *p != '/' || (++p, clock(167, c.time));
    }
};

}  // namespace

bool parse_time_zone(const std::string& text, time_zone& zone) {
    time_zone z;
    z.host = false;
    reader r{text.c_str()};
    if (!r.name() || !r.clock(24, z.standard_west)) return false;
    if (*r.p != '\0') {
        if (!r.name()) return false;
        z.has_summer = true;
        z.summer_west = z.standard_west - 3600;
        if (*r.p != ',' && *r.p != '\0' && !r.clock(24, z.summer_west)) return false;
        // Without dates, the rule most systems fall back on.
        z.start = {zone_change::month_week_day, 0, 3, 2, 0, 7200};
        z.end = {zone_change::month_week_day, 0, 11, 1, 0, 7200};
        if (*r.p == ',' && (++r.p, !r.change(z.start) || *r.p++ != ',' || !r.change(z.end))) return false;
        if (*r.p != '\0') return false;
    }
    zone = z;
    return true;
}

int64_t local_to_utc(const time_zone& z, int64_t local) {
    if (z.host) {
        // mktime looks at the zone file on every call (a stat for each time
        // read); localtime_r does not. An offset that maps this wall time
        // back onto itself is the answer mktime would give, which also starts
        // from the last offset it found where a wall time shows twice.
        // Entries of a directory mostly share a few times: each is worked out once.
        time_zone::answer& kept = z.host_answers[(uint64_t(local) * 0x9E3779B97F4A7C15u) >> 61];
        if (kept.local == local) return kept.utc;
        std::tm tm{};
        if (z.host_west_known) {
            std::time_t t = std::time_t(local + z.host_west);
            if (localtime_r(&t, &tm) && tm.tm_gmtoff == -z.host_west) {
                kept = {local, int64_t(t)};
                return int64_t(t);
            }
        }
        std::time_t t = std::time_t(local);
        gmtime_r(&t, &tm);
        tm.tm_isdst = -1;
        std::time_t utc = std::mktime(&tm);
        if (utc != std::time_t(-1)) {
            z.host_west = int64_t(utc) - local;
            z.host_west_known = true;
            kept = {local, int64_t(utc)};
        }
        return int64_t(utc);
    }
    int64_t as_summer = local + z.summer_west, as_standard = local + z.standard_west;
    // A wall time the change to summer time skips reads as standard time; one
    // that the change back repeats, as summer time, its first showing.
    return z.has_summer && summer_at(z, as_summer) ? as_summer : as_standard;
}

std::tm local_now(const time_zone& z) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    if (z.host) {
        localtime_r(&t, &tm);
        return tm;
    }
    std::time_t local = t - (summer_at(z, t) ? z.summer_west : z.standard_west);
    gmtime_r(&local, &tm);
    return tm;
}

}  // namespace internal

bool set_time_zone(const std::string& posix_tz) {
    internal::time_zone zone;
    if (!posix_tz.empty() && !internal::parse_time_zone(posix_tz, zone)) return false;
    internal::machine().zone = zone;
    return true;
}

uint32_t local_to_unix(uint32_t local_seconds) {
    // In 32 bits both ways: a fixed zone shifts the seconds and wraps with them.
    int64_t utc = internal::local_to_utc(internal::machine().zone, int64_t(local_seconds));
    return uint32_t(utc);
}

}  // namespace dos
