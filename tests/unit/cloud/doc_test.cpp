// docs/CLOUD.md, the protocol as the cloud engineers read it, against the layout tables the
// service and the console are built from: a layout changed in one place and not the other fails.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/cloud_frame.h"
#include "cloud/offline.h"

namespace {

using Row = std::vector<std::string>;

// Removes every backtick, inside the cell as well as around it, then the outer spaces, so a cell
// written as " `10` " compares equal to "10". A cell of spaces alone finds no first character and
// gives an empty string, which keeps npos out of substr.
std::string trim(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '`') out += c;
  }
  size_t b = out.find_first_not_of(' '), e = out.find_last_not_of(' ');
  return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

// The rows (header and separator left out) of the table after "<!-- check: NAME -->".
std::vector<Row> table(const std::string& name) {
  std::ifstream f(std::string(IOT_SOURCE_DIR) + "/docs/CLOUD.md");
  std::string line;
  bool in = false;
  int seen = 0;
  std::vector<Row> rows;
  while (std::getline(f, line)) {
    // The whole line must equal the marker: an indent or a trailing space leaves the table
    // unfound.
    if (line == "<!-- check: " + name + " -->") {
      in = true;
      continue;
    }
    if (!in) continue;
    // Prose or blank lines between the marker and the table are passed over while seen is 0. After
    // the first table line, the next line that does not start with a pipe ends the table.
    if (line.empty() || line[0] != '|') {
      if (seen > 0) break;
      continue;
    }
    if (++seen <= 2) continue;  // header and separator
    Row r;
    // Dropping the leading pipe makes the first cell index 0: "| 0 | 2 |" splits into "0" and "2".
    // The closing pipe adds no empty cell, since getline has nothing left to read after it.
    std::stringstream ss(line.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '|')) r.push_back(trim(cell));
    rows.push_back(r);
  }
  // An unopened document, a missing marker and a table without data rows all end here. The check
  // does not stop the test, so callers still receive the empty vector.
  EXPECT_FALSE(rows.empty()) << "no table " << name << " in docs/CLOUD.md";
  return rows;
}

const char* type_word(cloud::FieldType t) {
  switch (t) {
    case cloud::FieldType::kUnsigned:
      return "unsigned";
    case cloud::FieldType::kSigned:
      return "signed";
    case cloud::FieldType::kBits:
      return "bits";
    case cloud::FieldType::kFiller:
      return "filler";
    case cloud::FieldType::kCopied:
      return "copied";
  }
  return "?";
}

TEST(CloudDoc, TelemetryTableIsTheRecordLayout) {
  auto rows = table("telemetry");
  // Fatal on purpose: the loop uses one index for both the rows and the field table, so the counts
  // must match first.
  ASSERT_EQ(rows.size(), std::size(cloud::kTelemetryFields));
  size_t end = 10;  // after the header
  for (size_t i = 0; i < rows.size(); ++i) {
    const cloud::Field& f = cloud::kTelemetryFields[i];
    ASSERT_GE(rows[i].size(), 4u);
    EXPECT_EQ(rows[i][0], std::to_string(f.offset)) << f.name;
    EXPECT_EQ(rows[i][1], std::to_string(f.width)) << f.name;
    EXPECT_EQ(rows[i][2], type_word(f.type)) << f.name;
    EXPECT_EQ(rows[i][3], f.name);
    // Each field must start where the one before it ended: after a field at 10 of width 4, the
    // next must be at 14. A gap or an overlap fails even when document and code agree on it.
    EXPECT_EQ(f.offset, end) << f.name << ": the fields tile the record";
    end = f.offset + f.width;
  }
  EXPECT_EQ(end, cloud::kTelemetryLen);
}

TEST(CloudDoc, ExtraDataTableIsTheResponseLayout) {
  auto rows = table("extra");
  ASSERT_EQ(rows.size(), std::size(cloud::kExtraFields));
  for (size_t i = 0; i < rows.size(); ++i) {
    const cloud::Span& s = cloud::kExtraFields[i];
    ASSERT_GE(rows[i].size(), 4u);
    EXPECT_EQ(rows[i][0], std::to_string(s.offset)) << s.name;
    EXPECT_EQ(rows[i][1], std::to_string(s.width)) << s.name;
    EXPECT_EQ(rows[i][2], s.text ? "text" : "bytes") << s.name;
    EXPECT_EQ(rows[i][3], s.name);
  }
  const cloud::Span& last = cloud::kExtraFields[std::size(cloud::kExtraFields) - 1];
  EXPECT_EQ(last.offset + last.width, cloud::kExtraLen);
}

TEST(CloudDoc, TopicsAreTheUnitsTopics) {
  // Sets make row order and repeated rows irrelevant, while a topic present on only one side still
  // fails.
  std::set<std::string> doc;
  for (const Row& r : table("topics")) doc.insert(r.at(0));
  std::set<std::string> code = {cloud::kTopicExtraReq,  cloud::kTopicCmdReq,     cloud::kTopicOtaReq,
                                cloud::kTopicAdvReq,    cloud::kTopicCommonData, cloud::kTopicCmdResp,
                                cloud::kTopicExtraResp, cloud::kTopicOtaResp,    cloud::kTopicIotResp};
  EXPECT_EQ(doc, code);
}

// offset column -> field, for the fixed-layout tables.
std::map<std::string, std::string> offsets(const std::string& name) {
  std::map<std::string, std::string> m;
  // The key is the offset as text and the value is the third column. Of two rows with the same
  // offset the later one wins, and at() throws on a row with too few cells.
  for (const Row& r : table(name)) m[r.at(0)] = r.at(2);
  return m;
}

TEST(CloudDoc, FrameOffsetsAreTheCodesOffsets) {
  auto h = offsets("header");
  // Indexing the map with an offset the document lacks yields an empty string, so a missing row
  // fails the comparison just as a wrong name does.
  EXPECT_EQ(h[std::to_string(cloud::kOffVersion)], "version");
  EXPECT_EQ(h[std::to_string(cloud::kOffMessageId)], "message id");
  auto c = offsets("command-frame");
  EXPECT_EQ(c[std::to_string(cloud::kOffCmdTarget)], "target address");
  EXPECT_EQ(c[std::to_string(cloud::kOffCmdId)], "command id");
  EXPECT_EQ(c[std::to_string(cloud::kOffCmdDataLen)], "body length n");
  EXPECT_EQ(c[std::to_string(cloud::kOffCmdBody)], "body");
  auto o = offsets("ota-order");
  EXPECT_EQ(o[std::to_string(cloud::kOffOtaTarget)], "target");
  EXPECT_EQ(o[std::to_string(cloud::kOffOtaDataLen)], "address length n");
  EXPECT_EQ(o[std::to_string(cloud::kOffOtaAddress)], "address");
  auto r = offsets("ota-response");
  EXPECT_EQ(r[std::to_string(cloud::kOffOtaRespResult)], "result");
  EXPECT_EQ(r[std::to_string(cloud::kOtaRespLen - 1)], "reserved") << "the last byte";
  auto s = offsets("stored-record");
  EXPECT_EQ(s[std::to_string(kOffStoredTime)], "time");
  EXPECT_EQ(s[std::to_string(kOffStoredRecord)], "telemetry");
  // The CRC row must sit two bytes before the end of the stored record.
  EXPECT_EQ(s[std::to_string(kStoredRecordLen - 2)], "CRC");
}

TEST(CloudDoc, CommandsAreTheHandledCommands) {
  std::set<int> doc;
  // stoi reads the leading number of the cell and throws if there is none.
  for (const Row& r : table("commands")) doc.insert(std::stoi(r.at(0)));
  std::set<int> code = {cloud::kCmdBikeControl,    cloud::kCmdMotorLock, cloud::kCmdLightControl,
                        cloud::kCmdSpeakerControl, cloud::kCmdDiagnosis, cloud::kCmdReportInterval,
                        cloud::kCmdSwitchServers};
  EXPECT_EQ(doc, code);
}

}  // namespace
