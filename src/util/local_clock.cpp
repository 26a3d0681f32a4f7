#include "util/local_clock.h"

#include <cstring>

#include "util/login_path.h"

namespace {

constexpr std::time_t kDay = 24 * 60 * 60;
// How far ahead the zone is read, and how close to that end it is read again.
constexpr std::time_t kAhead = 370 * kDay;
constexpr std::time_t kMargin = 30 * kDay;
// Offsets are looked at hourly; a change is then placed to the second.
constexpr std::time_t kProbe = 60 * 60;

bool offsetAt(std::time_t t, long& offset) {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return false;
    offset = tm.tm_gmtoff;
    return true;
}

LOGIN_PATH void twoDigits(char* out, int value) {
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian calendar).
LOGIN_PATH void civilFromDays(long long days, int& month, int& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;  // from March
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 2 : monthIndex - 10);  // 0 for January
}

}  // namespace

LOGIN_PATH void formatStamp(const std::tm& tm, char (&out)[LocalClock::kStampSize]) {
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
    std::memcpy(out, kMonths + 3 * month, 3);
    out[3] = ' ';
    twoDigits(out + 4, tm.tm_mday);
    if (out[4] == '0') out[4] = ' ';
    out[6] = ' ';
    twoDigits(out + 7, tm.tm_hour);
    out[9] = ':';
    twoDigits(out + 10, tm.tm_min);
    out[12] = ':';
    twoDigits(out + 13, tm.tm_sec);
}

void LocalClock::prepare(std::time_t now) {
    ::tzset();
    m_count = 0;
    m_until = 0;
    std::time_t at = now - kDay;
    long offset = 0;
    if (!offsetAt(at, offset)) return;
    m_spans[m_count++] = {at, offset};
    const std::time_t end = now + kAhead;
    while (at < end) {
        const std::time_t next = at + kProbe;
        long later = 0;
        if (!offsetAt(next, later)) break;
        if (later != m_spans[m_count - 1].offset) {
            // The first second of the new offset lies in (at, next].
            std::time_t low = at, high = next;
            while (high - low > 1) {
                const std::time_t middle = low + (high - low) / 2;
                long seen = 0;
                if (offsetAt(middle, seen) && seen == m_spans[m_count - 1].offset)
                    low = middle;
                else
                    high = middle;
            }
            if (m_count == kMostSpans) {
                m_until = high;
                return;
            }
            m_spans[m_count++] = {high, later};
        }
        at = next;
    }
    m_until = at;
}

void LocalClock::keepCurrent(std::time_t now) {
    if (!covers(now) || now > m_until - kMargin) prepare(now);
}

LOGIN_PATH void LocalClock::stamp(std::time_t t, char (&out)[kStampSize]) const {
    if (!covers(t)) {
        std::tm tm{};
        if (::localtime_r(&t, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
        formatStamp(tm, out);
        return;
    }
    size_t span = m_count - 1;
    while (span > 0 && m_spans[span].from > t) --span;
    const long long local = static_cast<long long>(t) + m_spans[span].offset;
    long long days = local / kDay;
    long long seconds = local % kDay;
    if (seconds < 0) {
        seconds += kDay;
        --days;
    }
    std::tm tm{};
    civilFromDays(days, tm.tm_mon, tm.tm_mday);
    tm.tm_hour = static_cast<int>(seconds / 3600);
    tm.tm_min = static_cast<int>(seconds / 60 % 60);
    tm.tm_sec = static_cast<int>(seconds % 60);
    formatStamp(tm, out);
}
