/*
 * These tests check that `ParseTraceparent` accepts only a traceparent header of the form "00-"
 * followed by 32 lowercase hex digits, a dash, 16 lowercase hex digits, a dash and 2 hex digits.
 * The header is rejected for any other version, upper case, an all-zero trace or parent id, a
 * wrong length, an extra field, a non-hex flag or other separators. On success it returns both ids
 * and the flags byte.
 */
#include "tracing/traceparent.h"

#include <gtest/gtest.h>

namespace tracing {
namespace {

TEST(ParseTraceparent, AcceptsOnlyWellFormedVersion00) {
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736", sid = "00f067aa0ba902b7";
  struct Case {
    std::string header;
    bool ok;
    // flags is checked only for accepted headers, so rejected cases leave it at 0.
    uint8_t flags = 0;
  } cases[] = {
      {"00-" + tid + "-" + sid + "-01", true, 1},
      {"00-" + tid + "-" + sid + "-00", true, 0},
      {"00-" + tid + "-" + sid + "-ff", true, 255},
      {"01-" + tid + "-" + sid + "-01", false, 0},                       // another version
      {"ff-" + tid + "-" + sid + "-01", false, 0},                       // invalid version
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + sid + "-01", false, 0},  // upper case
      {"00-" + std::string(32, '0') + "-" + sid + "-01", false, 0},      // zero trace id
      {"00-" + tid + "-" + std::string(16, '0') + "-01", false, 0},      // zero parent id
      {"00-" + tid.substr(1) + "-" + sid + "-01", false, 0},             // short trace id
      {"00-" + tid + "-" + sid + "-01-extra", false, 0},
      {"00-" + tid + "-" + sid + "-0g", false, 0},
      {"00_" + tid + "_" + sid + "_01", false, 0},
      {"", false, 0},
  };
  // ASSERT stops at the first wrong accept or reject and shows the header. Rejected cases then
  // skip the field checks.
  for (const Case& c : cases) {
    std::optional<TraceParent> got = ParseTraceparent(c.header);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (!got) continue;
    EXPECT_EQ(got->TraceID, tid);
    EXPECT_EQ(got->ParentSpanID, sid);
    EXPECT_EQ(got->Flags, c.flags) << c.header;
  }
}

}  // namespace
}  // namespace tracing
