// Calendar arithmetic for listing times: a listing zone turns the wall-clock times that
// FTP servers print (without any zone) into points in time, and back.
// Thread-safety: immutable values; Local() uses the C library's zone rules, which are
// safe to consult from several threads.
#pragma once

#include <chrono>

namespace ombrix::remote::ftp {

// A wall-clock reading. Fields out of range roll over into the next unit (day 32 of
// January is 1 February), as calendar arithmetic needs.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class ListingZone {
 public:
  static ListingZone Utc() { return ListingZone(Kind::kFixed, std::chrono::minutes(0)); }
  // The zone of the machine running the engine (TZ, else /etc/localtime).
  static ListingZone Local() { return ListingZone(Kind::kLocal, std::chrono::minutes(0)); }
  static ListingZone FixedOffset(std::chrono::minutes east_of_utc) {
    return ListingZone(Kind::kFixed, east_of_utc);
  }

  std::chrono::sys_seconds ToSys(const CivilTime& civil) const;
  CivilTime ToCivil(std::chrono::sys_seconds time) const;

 private:
  enum class Kind { kFixed, kLocal };
  ListingZone(Kind kind, std::chrono::minutes offset) : kind_(kind), offset_(offset) {}

  Kind kind_;
  std::chrono::minutes offset_;
};

// True when day `day` exists in month `month` of `year` (Gregorian calendar).
bool IsValidDate(int year, int month, int day);

// `time` moved by `months` calendar months in `zone`; a day that does not exist in the
// target month rolls over (31 August + 6 months is 3 March, or 2 March in a leap year).
std::chrono::sys_seconds AddMonths(std::chrono::sys_seconds time, int months, const ListingZone& zone);

}  // namespace ombrix::remote::ftp
