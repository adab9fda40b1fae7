// The participant list fitted into the entry record's 512-byte field: valid
// JSON with its line feed whatever the length, whole elements only.
#include "conductor/roster.h"

#include <gtest/gtest.h>

#include <string>

namespace parley {
namespace {

// A list of `count` texts of `length` bytes each.
Json::Value Texts(int count, size_t length) {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < count; ++i) list.append(std::string(length, 'a' + i));
  return list;
}

TEST(RosterTest, FitsWholeElementsIntoTheField) {
  Json::Value nested(Json::arrayValue);
  Json::Value member(Json::objectValue);
  member["uid"] = std::string(300, 'n');
  nested.append(member);
  nested.append(member);
  struct Case {
    const char* name;
    Json::Value participants;
    std::string expected;
  };
  // 5 texts of 98 bytes: 2 + 5 * 100 + 4 + 1 = 507 bytes, kept whole.
  // One byte more per text (512) cuts the last element.
  const Json::Value five_98 = Texts(5, 98);
  const Json::Value five_99 = Texts(5, 99);
  std::string four_99 = "[";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) four_99 += ",";
    four_99 += "\"" + std::string(99, 'a' + i) + "\"";
  }
  four_99 += "]\n";
  const Case kCases[] = {
      {"null", Json::Value(), "null\n"},
      {"empty list", Json::Value(Json::arrayValue), "[]\n"},
      {"507 bytes whole", five_98,
       "[\"" + std::string(98, 'a') + "\",\"" + std::string(98, 'b') + "\",\"" +
           std::string(98, 'c') + "\",\"" + std::string(98, 'd') + "\",\"" +
           std::string(98, 'e') + "\"]\n"},
      {"512 bytes: last element goes", five_99, four_99},
      {"objects are elements too", nested,
       "[{\"uid\":\"" + std::string(300, 'n') + "\"}]\n"},
      {"a first element too long", Texts(1, 600), "[]\n"},
      {"not a list, too long", Json::Value(std::string(600, 'x')), "null\n"},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.name);
    const std::string text = FitParticipants(row.participants, 512);
    EXPECT_LE(text.size(), 511u);
    EXPECT_EQ(text, row.expected);
  }
  // A field too small even for "[]\n" gets nothing rather than a cut.
  EXPECT_EQ(FitParticipants(Texts(3, 10), 4), "[]\n");
  EXPECT_EQ(FitParticipants(Texts(3, 10), 3), "");
  EXPECT_EQ(FitParticipants(Texts(3, 10), 0), "");
}

}  // namespace
}  // namespace parley
