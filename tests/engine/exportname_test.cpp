// QVName: the owned names that sources and exporters keep.
#include "engine/exportname.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

TEST(ExportName, KeepsItsOwnCopyAndLength) {
  QVName name;
  EXPECT_EQ(name.c_str(), nullptr);
  EXPECT_EQ(name.length(), 0);
  EXPECT_FALSE(name);

  std::string text = "Disk";
  ASSERT_TRUE(name.assign(text.c_str()));
  text[0] = 'X';
  EXPECT_STREQ(name, "Disk");
  EXPECT_EQ(name.length(), 4);

  // Its own text may be given again: the copy is made before the old text goes.
  ASSERT_TRUE(name.assign(name.c_str()));
  EXPECT_STREQ(name.c_str(), "Disk");

  ASSERT_TRUE(name.assign(""));
  EXPECT_STREQ(name.c_str(), "");
  EXPECT_TRUE(name) << "an empty name is set";

  const std::string longText(40000, 'n');
  ASSERT_TRUE(name.assign(longText.c_str()));
  EXPECT_EQ(name.length(), INT16_MAX) << "the length is counted up to the 16-bit maximum";
  EXPECT_EQ(std::string(name.c_str()), longText);

  ASSERT_TRUE(name.assign(nullptr));
  EXPECT_EQ(name.c_str(), nullptr);
  EXPECT_EQ(name.length(), 0);
  name.clear();
  EXPECT_FALSE(name);
}
