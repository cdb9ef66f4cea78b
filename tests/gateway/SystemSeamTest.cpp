// A program with its own ISystem::Instance() may still make a TLinSystem:
// the Linux system object and the program's instance are apart.
#include <gtest/gtest.h>

#include "StackTestSystem.h"
#include "platform/linux/TLinSystem.h"

TEST(SystemSeam, ALinuxSystemObjectBesideTheProgramsOwnInstance) {
  TLinSystem linuxSystem;
  EXPECT_EQ(ISystem::Instance(), &TheTestSystem());
  EXPECT_NE(ISystem::Instance(), &linuxSystem);

  char model[16];
  linuxSystem.FillModelName(model, sizeof model);
  EXPECT_STREQ(model, "LINUX");
  ISystem::Instance()->FillModelName(model, sizeof model);
  EXPECT_STREQ(model, "TEST");
}
