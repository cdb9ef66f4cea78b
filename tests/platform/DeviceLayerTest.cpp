/*
 * Tests the device layer's cache of devices and the name handling of TNetworkHostParam. TestLayer
 * counts every CreateDevice call and hands out CountingDevice objects that append their key to a
 * shared vector when destroyed. Each test builds one layer, calls GetDevice, then checks the
 * counter, the pointers returned, the last error or the order of destruction.
 */
#include "platform/linux/TLinDeviceLayer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A device that records its key in a shared list when it is destroyed.
class CountingDevice : public IDevice {
 public:
  CountingDevice(uint32_t key, std::vector<uint32_t>* destroyed) : key(key), destroyed(destroyed) {}
  ~CountingDevice() override { destroyed->push_back(key); }
  Error Open() override { return Error(0); }
  void Close() override {}

 private:
  uint32_t key;
  std::vector<uint32_t>* destroyed;
};

// Makes a device for ids 9 to 16 and none for the others; counts requests.
class TestLayer : public TLinDeviceLayer {
 public:
  explicit TestLayer(std::vector<uint32_t>* destroyed) : destroyed(destroyed) {}
  IDevice* CreateDevice(DEVICE id, unsigned int index) override {
    ++created;
    // Only ids 9 to 16 get a device; any other id returns nullptr so the tests can exercise a
    // missing device.
    if (id < 9 || id > 16) return nullptr;
    return new CountingDevice(GetDeviceID(id, index), destroyed);
  }
  int created = 0;

 private:
  std::vector<uint32_t>* destroyed;
};

TEST(DeviceLayer, Keys) {
  // The expected keys equal 9 × 65536 + 0 and 15 × 65536 + 1, with the index in the low bits.
  EXPECT_EQ(TDeviceLayer::GetDeviceID(DEVICE_ETHERNET, 0), 589824u);
  EXPECT_EQ(TDeviceLayer::GetDeviceID(DEVICE_USB, 1), 983041u);
}

TEST(DeviceLayer, CachesEachKeyOnce) {
  std::vector<uint32_t> destroyed;
  TestLayer layer(&destroyed);
  IDevice* ethernet = layer.GetDevice(DEVICE_ETHERNET, 0);
  ASSERT_NE(ethernet, nullptr);
  EXPECT_EQ(layer.GetDevice(DEVICE_ETHERNET, 0), ethernet);
  EXPECT_EQ(layer.created, 1);
  IDevice* wifi = layer.GetDevice(DEVICE_WIFI, 0);
  EXPECT_NE(wifi, ethernet);
  // The same id with another index is a separate key, so it causes the third creation.
  EXPECT_NE(layer.GetDevice(DEVICE_ETHERNET, 1), ethernet);
  EXPECT_EQ(layer.created, 3);
}

TEST(DeviceLayer, MissingDeviceIsAskedForAgain) {
  std::vector<uint32_t> destroyed;
  TestLayer layer(&destroyed);
  EXPECT_EQ(layer.GetDevice(DEVICE_PINPAD, 0), nullptr);
  EXPECT_EQ(layer.GetDevice(DEVICE_PINPAD, 0), nullptr);
  // A nullptr result is not cached, so the second request calls CreateDevice again.
  EXPECT_EQ(layer.created, 2);
  EXPECT_EQ(layer.GetLastError().Code(), 0u);  // nothing is recorded for a missing device
}

TEST(DeviceLayer, DeletesEveryDeviceOnceInKeyOrder) {
  std::vector<uint32_t> destroyed;
  {
    TestLayer layer(&destroyed);
    layer.GetDevice(DEVICE_COM, 3);
    layer.GetDevice(DEVICE_USB, 3);
    layer.GetDevice(DEVICE_RS232, 9);
    layer.GetDevice(DEVICE_ETHERNET, 0);
    layer.GetDevice(DEVICE_USB, 3);
    layer.GetDevice(DEVICE_ETHERNET, 0);
  }
  const std::vector<uint32_t> expected = {
      TDeviceLayer::GetDeviceID(DEVICE_ETHERNET, 0), TDeviceLayer::GetDeviceID(DEVICE_RS232, 9),
      TDeviceLayer::GetDeviceID(DEVICE_USB, 3), TDeviceLayer::GetDeviceID(DEVICE_COM, 3)};
  // USB 3 and Ethernet 0 were requested twice but are destroyed once each, in ascending key order
  // rather than request order.
  EXPECT_EQ(destroyed, expected);
}

TEST(DeviceLayer, TestIsNotSupported) {
  std::vector<uint32_t> destroyed;
  TestLayer layer(&destroyed);
  unsigned int value = 77;
  EXPECT_EQ(layer.Test(DEVICE_ETHERNET, &value).Code(), 2u);
  // Test overwrites the 77 with zero and records code 2 as the last error.
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(layer.GetLastError().Code(), 2u);
}

TEST(NetworkHostParam, NamesAreCutAndTerminated) {
  const std::string seventy(70, 'n');
  TNetworkHostParam p(0x7F000001, 8080, true, seventy.c_str(), nullptr);
  // A 70-character name is cut to 64 characters, and a null name gives an empty string.
  EXPECT_EQ(std::string(p.name1), std::string(64, 'n'));
  EXPECT_EQ(std::string(p.name2), "");
  EXPECT_EQ(p.address, 0x7F000001u);
  EXPECT_EQ(p.port, 8080);
  EXPECT_TRUE(p.secure);
}

}  // namespace
