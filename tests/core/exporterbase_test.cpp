#include <gtest/gtest.h>

#include "qvexporterbase.h"

TEST(TranslateErrorCode, NamesAndUnknown) {
  EXPECT_STREQ(QVExporterBase::translateErrorCode(0), "QVX_Success");
  EXPECT_STREQ(QVExporterBase::translateErrorCode(58), "QVX_NoProperties");
  EXPECT_STREQ(QVExporterBase::translateErrorCode(59), "??");
}
