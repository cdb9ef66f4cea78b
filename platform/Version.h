// The software's version and the build stamp of this executable.
#ifndef KX_PLATFORM_VERSION_H
#define KX_PLATFORM_VERSION_H

#include <cstdint>

// The software version 29.24.05: major, minor and build, each shown as two
// digits.
constexpr uint32_t cSoftwareVersionMajor = 29;
constexpr uint32_t cSoftwareVersionMinor = 24;
constexpr uint32_t cSoftwareVersionBuild = 5;

// "DD.MM.YYYY HH:MM:SS" and a terminator; a single-digit day keeps the
// compiler's leading blank (" 5.03.2021 14:25:36").
constexpr int cBuildDateTimeSize = 20;

// The build stamp of the unit that holds the system utilities. The text lives
// in one static buffer that every call rewrites.
const char* GetBuildDateTime();

// Turns the compiler's build date ("Mar  5 2021": three-letter English month,
// the day padded with a blank, four-digit year) and build time ("14:25:36")
// into the stamp above. Short or missing texts give a shorter stamp, never a
// read beyond them; the stamp is always cut to fit.
void FormatBuildDateTime(const char* buildDate, const char* buildTime, char (&stamp)[cBuildDateTimeSize]);

#endif  // KX_PLATFORM_VERSION_H
