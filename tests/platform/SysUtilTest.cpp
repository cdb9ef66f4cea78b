// System utilities over a scripted system object: this test program supplies
// ISystem::Instance() itself, with a device layer whose peripherals the test
// puts in place, and a clock and identity texts the test sets.
#include "platform/TSysUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "foundation/ErrorCodes.h"
#include "platform/IPeripherals.h"
#include "platform/ISystem.h"
#include "platform/No_desktop.h"
#include "platform/Version.h"

namespace {

using Log = std::vector<std::string>;

// Devices are set by the test and not owned by the layer.
class FakeLayer : public IDeviceLayer {
 public:
  Error Test(DEVICE, unsigned int*) override { return Error(ERROR_NOT_SUPPORTED); }
  // Looks the pair of kind and index up in the test's map. A pair never put there gives null,
  // which is how these tests model a missing peripheral.
  IDevice* GetDevice(DEVICE id, unsigned int index) override {
    const auto found = devices.find({id, index});
    return found != devices.end() ? found->second : nullptr;
  }
  // Creates nothing, so a peripheral can only come from what a test put into the map.
  IDevice* CreateDevice(DEVICE, unsigned int) override { return nullptr; }
  Error GetLastError() override { return Error(0); }

  // Keyed by kind and index, so PIN pad 2 and PIN pad 0 are separate entries. The pointers are to
  // objects on the test's stack, so Reset must clear them before the next test.
  std::map<std::pair<DEVICE, unsigned int>, IDevice*> devices;
};

class FakeSystem : public ISystem {
 public:
  void Init() override {}
  [[noreturn]] void Shutdown() override { std::abort(); }
  Error Restart() override { return Error(0); }
  Error UpdateSoftware(char const*) override { return Error(0); }
  IDeviceLayer* GetDeviceLayer() override { return &layer; }
  Error SetDateTime(uint32_t, uint32_t) override { return Error(0); }
  // When clockStores is false, it reports success but writes neither output.
  // DateAndTimeAreSixDigits uses this to check that the callers start from zero and do not read
  // unset values.
  Error GetDateTime(uint32_t* date, uint32_t* time) override {
    if (!clockStores) return Error(0);
    if (date != nullptr) *date = clockDate;
    if (time != nullptr) *time = clockTime;
    return Error(0);
  }
  ITimer* CreateTimer(uint32_t) override { return nullptr; }
  // Writes each pause into the shared log, in order with the beeps, so Beeps can see the 200 ms
  // wait between the two beeps of BeepTwice. Reset must have set log before the first call.
  void Wait(uint32_t msec) override { log->push_back("wait " + std::to_string(msec)); }
  Error GenerateRandom(unsigned char*) override { return Error(0); }
  void Idle() override {}
  Error MountFileSystem(char const*, IFileSystem** result) override {
    *result = nullptr;
    return Error(0);
  }
  Error UnmountFileSystem(IFileSystem*) override { return Error(0); }
  IFileSystem* GetDefaultFileSystem() override { return defaultFileSystem; }
  void FillModelName(char* buffer, unsigned int size) override { Fill(modelName, buffer, size); }
  void FillOsVersion(char* buffer, unsigned int size) override { Fill(osVersion, buffer, size); }
  void GetScreenSize(unsigned short& width, unsigned short& height, bool& flag) override {
    width = height = 0;
    flag = false;
  }
  Error OpenSystemOptions() override { return Error(ERROR_NOT_SUPPORTED); }
  // When set, serialFill takes over the buffer completely. This lets a test fill every byte with
  // no terminator, which Fill never does.
  Error GetSerialNumber(char* buffer, unsigned int size) override {
    if (serialFill) {
      serialFill(buffer, size);
    } else {
      Fill(serial, buffer, size);
    }
    return Error(0);
  }
  void SetBacklight(bool) override {}

  // The fake is one static object shared by every test in this program, so SetUp calls this first.
  // It drops devices left by the previous test and points log at the new fixture's log.
  void Reset(Log* newLog) {
    layer.devices.clear();
    log = newLog;
    clockStores = true;
    clockDate = clockTime = 0;
    defaultFileSystem = nullptr;
    modelName.clear();
    osVersion.clear();
    serial.clear();
    serialFill = nullptr;
    sizes.clear();
  }

  FakeLayer layer;
  Log* log = nullptr;
  bool clockStores = true;
  uint32_t clockDate = 0;
  uint32_t clockTime = 0;
  IFileSystem* defaultFileSystem = nullptr;
  std::string modelName, osVersion, serial;
  std::function<void(char*, unsigned int)> serialFill;  // replaces serial when set
  // Keyed by the text that was filled, so a test can read which buffer size a helper passed for
  // it, such as 255 for the OS version and 128 for the model name.
  std::map<std::string, unsigned int> sizes;            // buffer size of each Fill, by text

 private:
  // Copies text cut to size - 1 characters with a terminator, and notes the
  // size the caller gave.
  void Fill(std::string const& text, char* buffer, unsigned int size) {
    sizes[text] = size;
    // A size of 0 leaves the buffer untouched, because size - 1 would wrap around as an unsigned
    // value.
    if (size == 0) return;
    // For example, 300 'M' with size 128 gives n = 127, and the terminator goes at index 127: the
    // 127 'M' that IdentityTextsAndFileSystem expects.
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
};

// A function-local static, so it is built on first use, whether that comes from a test or from
// ISystem::Instance below.
FakeSystem& TheFake() {
  static FakeSystem system;
  return system;
}

class FakeKeyboard : public IKeyboard {
 public:
  explicit FakeKeyboard(int key) : key(key) {}
  Error Open() override { return Error(0); }
  void Close() override {}
  int GetKey() override { return key; }

 private:
  int key;
};

class FakeBeeper : public IBeeper {
 public:
  explicit FakeBeeper(Log* log) : log(log) {}
  Error Open() override { return Error(0); }
  void Close() override {}
  Error Beep() override {
    log->push_back("beep");
    return Error(ERROR_NOT_SUPPORTED);  // dropped by the callers
  }
  Error ErrorBeep() override {
    log->push_back("error beep");
    return Error(ERROR_NOT_SUPPORTED);
  }

 private:
  Log* log;
};

class FakePrinter : public IPrinter {
 public:
  // openResult is what Open returns, so a test can make the printer refuse to open, for example
  // with NET_ERROR_OPEN.
  FakePrinter(Log* log, unsigned long openResult, bool paper) : log(log), openResult(openResult), paper(paper) {}
  Error Open() override {
    log->push_back("open");
    return Error(openResult);
  }
  void Close() override { log->push_back("close"); }
  bool GetPaperFlag() override {
    log->push_back("paper");
    return paper;
  }

 private:
  Log* log;
  unsigned long openResult;
  bool paper;
};

class FakePinpad : public IPinpad {
 public:
  FakePinpad(bool answers, unsigned char b0, unsigned char b1, unsigned char b2)
      : answers(answers), value{b0, b1, b2} {}
  Error Open() override { return Error(0); }
  void Close() override {}
  // Records the key number even when declining. The three bytes are copied out only when answers
  // is true, and the helper is expected to show them as hex, so 0A BC F1 becomes "0ABCF1".
  bool ReadKeyCheckValue(unsigned char keyNumber, unsigned char* kcv) override {
    askedKey = keyNumber;
    if (answers) std::memcpy(kcv, value, sizeof value);
    return answers;
  }
  // Stays -1 until the first ReadKeyCheckValue call.
  int askedKey = -1;

 private:
  bool answers;
  unsigned char value[kKeyCheckValueSize];
};

// A device that is none of the peripherals.
class PlainDevice : public IDevice {
 public:
  Error Open() override { return Error(0); }
  void Close() override {}
};

class SysUtilTest : public testing::Test {
 protected:
  void SetUp() override { system().Reset(&log); }
  static FakeSystem& system() { return TheFake(); }
  // Replaces any device already at that pair, so a loop can swap in a new keyboard for each case.
  void Put(DEVICE id, unsigned int index, IDevice* device) { system().layer.devices[{id, index}] = device; }

  Log log;
};

}  // namespace

// Supplied by this test program, so every SysUtil call made here reaches the fake.
ISystem* ISystem::Instance() { return &TheFake(); }

TEST_F(SysUtilTest, WithoutPeripheralsEveryAnswerIsNeutral) {
  EXPECT_EQ(SysUtil::GetKeyPressed(), 0);
  EXPECT_EQ(SysUtil::GetPaperState(), "");
  EXPECT_EQ(SysUtil::GetKeyCheckValue(1, 0), "");
  EXPECT_EQ(SysUtil::DefaultPinpad(), nullptr);
  SysUtil::BeepOK();
  SysUtil::BeepTwice();  // no beeper: not even the pause between the beeps
  SysUtil::BeepError();
  EXPECT_TRUE(log.empty());

  // A device of another kind under a peripheral's id is no peripheral.
  PlainDevice plain;
  // The same plain device goes under all four peripheral kinds at index 0, so every helper finds a
  // device that is not of the kind it needs.
  for (DEVICE id : {DEVICE_KEYBOARD, DEVICE_BEEPER, DEVICE_PRINTER, DEVICE_PINPAD}) Put(id, 0, &plain);
  EXPECT_EQ(SysUtil::GetKeyPressed(), 0);
  EXPECT_EQ(SysUtil::GetPaperState(), "");
  EXPECT_EQ(SysUtil::GetKeyCheckValue(1, 0), "");
  SysUtil::BeepTwice();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(SysUtil::DefaultPinpad(), &plain);  // handed on as the layer has it
}

TEST_F(SysUtilTest, NoDesktop) {
  EXPECT_EQ(IDesktop::Instance(), nullptr);
  TScreenOptions options;
  EXPECT_FALSE(SysUtil::ShowTopWindow(1, &options));
  EXPECT_EQ(SysUtil::GetTopWindowStatus().Code(), ERROR_PENDING);
}

TEST_F(SysUtilTest, KeyIsTheLowEightBits) {
  const struct {
    int key;
    unsigned char expected;
  } cases[] = {{0, 0}, {'5', '5'}, {0xFF, 0xFF}, {0x1234, 0x34}, {0x100, 0}, {-1, 0xFF}};
  for (const auto& c : cases) {
    FakeKeyboard keyboard(c.key);
    Put(DEVICE_KEYBOARD, 0, &keyboard);
    EXPECT_EQ(SysUtil::GetKeyPressed(), c.expected) << c.key;
  }
}

TEST_F(SysUtilTest, Beeps) {
  FakeBeeper beeper(&log);
  Put(DEVICE_BEEPER, 0, &beeper);
  SysUtil::BeepOK();
  EXPECT_EQ(log, (Log{"beep"}));
  log.clear();
  SysUtil::BeepTwice();
  // Beep, then the system's Wait of 200 ms, then beep again. The error results of the fake beeper
  // do not cut the sequence short.
  EXPECT_EQ(log, (Log{"beep", "wait 200", "beep"}));
  log.clear();
  SysUtil::BeepError();
  EXPECT_EQ(log, (Log{"error beep"}));
}

TEST_F(SysUtilTest, PaperStateOpensAsksAndCloses) {
  FakePrinter withPaper(&log, 0, true);
  Put(DEVICE_PRINTER, 0, &withPaper);
  EXPECT_EQ(SysUtil::GetPaperState(), "0");
  EXPECT_EQ(log, (Log{"open", "paper", "close"}));

  log.clear();
  FakePrinter withoutPaper(&log, 0, false);
  Put(DEVICE_PRINTER, 0, &withoutPaper);
  // No paper gives "1", and paper gives "0". The printer is opened, asked once and closed in that
  // order each time.
  EXPECT_EQ(SysUtil::GetPaperState(), "1");
  EXPECT_EQ(log, (Log{"open", "paper", "close"}));

  // A printer that does not open is neither asked nor closed.
  log.clear();
  FakePrinter closed(&log, NET_ERROR_OPEN, true);
  Put(DEVICE_PRINTER, 0, &closed);
  EXPECT_EQ(SysUtil::GetPaperState(), "");
  EXPECT_EQ(log, (Log{"open"}));
}

TEST_F(SysUtilTest, KeyCheckValueOfTheGivenPinpad) {
  FakePinpad second(true, 0x0A, 0xBC, 0xF1);
  Put(DEVICE_PINPAD, 2, &second);
  EXPECT_EQ(SysUtil::GetKeyCheckValue(7, 2), "0ABCF1");
  EXPECT_EQ(second.askedKey, 7);
  EXPECT_EQ(SysUtil::GetKeyCheckValue(7, 0), "");  // no PIN pad 0
  // Only PIN pad 2 exists here, and DefaultPinpad finds nothing, just as GetKeyCheckValue with
  // index 0 found nothing.
  EXPECT_EQ(SysUtil::DefaultPinpad(), nullptr);

  FakePinpad zeros(true, 0x00, 0x00, 0x00);
  Put(DEVICE_PINPAD, 0, &zeros);
  EXPECT_EQ(SysUtil::GetKeyCheckValue(255, 0), "000000");
  EXPECT_EQ(zeros.askedKey, 255);
  EXPECT_EQ(SysUtil::DefaultPinpad(), &zeros);

  FakePinpad declining(false, 0x12, 0x34, 0x56);
  Put(DEVICE_PINPAD, 0, &declining);
  EXPECT_EQ(SysUtil::GetKeyCheckValue(1, 0), "");
}

// The part before the first '/' is the current serial. The old format is the part after that slash
// when there is one. Otherwise it is the last 12 characters, padded on the left with '0' to 12:
// "12345678901" gives "012345678901", and "UNKNOWN" gives "00000UNKNOWN".
TEST_F(SysUtilTest, SerialNumberTexts) {
  const struct {
    const char* serial;
    const char* current;
    const char* old;
  } cases[] = {
      {"UNKNOWN", "UNKNOWN", "00000UNKNOWN"},  // no disk identity
      {"ABC/12345", "ABC", "12345"},
      {"ABCDEFGHIJ0123456789", "ABCDEFGHIJ0123456789", "IJ0123456789"},
      {"", "", "000000000000"},
      {"123456789012", "123456789012", "123456789012"},
      {"12345678901", "12345678901", "012345678901"},
      {"/", "", ""},
      {"ABC/", "ABC", ""},
      {"/OLD", "", "OLD"},
      {"A/B/C", "A", "B/C"},
  };
  for (const auto& c : cases) {
    system().serial = c.serial;
    EXPECT_EQ(SysUtil::GetSerial(), c.current) << c.serial;
    EXPECT_EQ(SysUtil::GetSerialInOldFormat(), c.old) << c.serial;
  }
  // The helpers pass a 255-byte buffer for the serial number.
  EXPECT_EQ(system().sizes["A/B/C"], 255u);
}

TEST_F(SysUtilTest, SerialNumberThatFillsTheWholeBufferStaysInIt) {
  // Fills all bytes with 'X' and leaves no terminator. The expected 254 'X' show that the helper
  // keeps the text one byte short of its 255-byte buffer.
  system().serialFill = [](char* buffer, unsigned int size) { std::memset(buffer, 'X', size); };
  EXPECT_EQ(SysUtil::GetSerial(), std::string(254, 'X'));
  EXPECT_EQ(SysUtil::GetSerialInOldFormat(), std::string(12, 'X'));
}

// Only the last two digits of the year are kept, and each part is zero-padded to six digits:
// 20210305 gives "210305", and 80507 gives "080507".
TEST_F(SysUtilTest, DateAndTimeAreSixDigits) {
  const struct {
    uint32_t date, time;
    const char* expectedDate;
    const char* expectedTime;
  } cases[] = {
      {20210305, 80507, "210305", "080507"},
      {20001231, 235959, "001231", "235959"},
      {19991231, 0, "991231", "000000"},
  };
  for (const auto& c : cases) {
    system().clockDate = c.date;
    system().clockTime = c.time;
    EXPECT_EQ(SysUtil::GetDate(), c.expectedDate);
    EXPECT_EQ(SysUtil::GetTime(), c.expectedTime);
  }
  // A clock that stores nothing leaves no garbage behind.
  system().clockStores = false;
  EXPECT_EQ(SysUtil::GetDate(), "000000");
  EXPECT_EQ(SysUtil::GetTime(), "000000");
}

TEST_F(SysUtilTest, IdentityTextsAndFileSystem) {
  system().osVersion = "PC system";
  system().modelName = "LINUX";
  EXPECT_EQ(SysUtil::GetOsVersion(), "PC system");
  EXPECT_EQ(SysUtil::GetModelName(), "LINUX");
  EXPECT_EQ(system().sizes["PC system"], 255u);
  EXPECT_EQ(system().sizes["LINUX"], 128u);

  // Longer texts are cut by the buffer the helpers give.
  system().modelName = std::string(300, 'M');
  // 127 characters, one less than the 128-byte buffer given for the model name.
  EXPECT_EQ(SysUtil::GetModelName(), std::string(127, 'M'));

  EXPECT_EQ(SysUtil::DefaultFS(), nullptr);
  IFileSystem* marker = reinterpret_cast<IFileSystem*>(&log);  // only compared, never used
  system().defaultFileSystem = marker;
  EXPECT_EQ(SysUtil::DefaultFS(), marker);
}

TEST(Version, SoftwareVersionText) { EXPECT_EQ(SysUtil::GetSoftwareVersion(), "29.24.05"); }

// Takes a date in the "Mmm dd yyyy" shape. The month name becomes two digits, and the day keeps
// its leading space, so "Mar  5 2021" gives " 5.03.2021".
TEST(Version, BuildStampOfEveryMonth) {
  const struct {
    const char* date;
    const char* expected;
  } cases[] = {
      {"Jan 14 2021", "14.01.2021 14:25:36"}, {"Feb 28 2022", "28.02.2022 14:25:36"},
      {"Mar  5 2021", " 5.03.2021 14:25:36"}, {"Apr 30 2023", "30.04.2023 14:25:36"},
      {"May  1 2024", " 1.05.2024 14:25:36"}, {"Jun 15 2025", "15.06.2025 14:25:36"},
      {"Jul  4 2026", " 4.07.2026 14:25:36"}, {"Aug 31 2027", "31.08.2027 14:25:36"},
      {"Sep  9 2028", " 9.09.2028 14:25:36"}, {"Oct 10 2029", "10.10.2029 14:25:36"},
      {"Nov 11 2030", "11.11.2030 14:25:36"}, {"Dec 14 2031", "14.12.2031 14:25:36"},
  };
  for (const auto& c : cases) {
    char stamp[cBuildDateTimeSize];
    FormatBuildDateTime(c.date, "14:25:36", stamp);
    EXPECT_STREQ(stamp, c.expected) << c.date;
  }
}

// A null, empty or unmatched month text such as "Ma" still yields month 12. The time is cut at
// eight characters, so "14:25:36 and more" gives "14:25:36".
TEST(Version, BuildStampOfShortOrLongTextsStaysInItsBuffer) {
  const struct {
    const char* date;
    const char* time;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "  .12. "},
      {"", "", "  .12. "},
      {"Ma", "1", "  .12. 1"},
      {"Mar  5", "14:25:36", " 5.03. 14:25:36"},
      {"Mar 15 2021", "14:25:36 and more", "15.03.2021 14:25:36"},
  };
  for (const auto& c : cases) {
    char stamp[cBuildDateTimeSize];
    // The buffer is filled with '#' first, so EXPECT_STREQ would fail on leftover bytes if the
    // terminator were missing.
    std::memset(stamp, '#', sizeof stamp);
    FormatBuildDateTime(c.date, c.time, stamp);
    EXPECT_STREQ(stamp, c.expected) << (c.date != nullptr ? c.date : "null");
  }
}

TEST(Version, BuildStampOfThisProgram) {
  const std::string stamp = GetBuildDateTime();
  // The day starts with a space or 1 to 3, the month runs 01 to 12, and the time has two-digit
  // hours, minutes and seconds, which is the same shape as the cases above.
  const std::regex shape(R"([ 1-3][0-9]\.(0[1-9]|1[0-2])\.[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9])");
  EXPECT_TRUE(std::regex_match(stamp, shape)) << stamp;
  EXPECT_EQ(SysUtil::GetBuildDateTime(), stamp);
  EXPECT_EQ(GetBuildDateTime(), GetBuildDateTime());  // one buffer, rewritten on every call
}
