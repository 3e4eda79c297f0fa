// The pipeline's progress lines: what a line must hold to count, and what spoils it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline.hpp"

namespace {

// Known keys are read into the event and null values become empty optionals. Unknown keys such as
// extra are ignored, whatever they hold.
TEST(ProgressLine, ReadsTheKnownKeys) {
  auto event = pipeline::parse_progress_event(
      R"({"type":"progress","stage":"ocr","progress":30,"message":"reading","extra":{"a":[1]},)"
      R"("inpainted_path":null,"project_json_path":"/w/project.json","error":null})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "progress");
  EXPECT_EQ(event->stage, "ocr");
  EXPECT_EQ(event->progress, 30);
  EXPECT_EQ(event->message, "reading");
  EXPECT_EQ(event->inpainted_path, std::nullopt);
  EXPECT_EQ(event->project_json_path, "/w/project.json");
  EXPECT_EQ(event->error, std::nullopt);
}

// A line counts only if it is a JSON object whose type is a string. progress must be an integer
// that fits in 32 bits, so 2147483648, one past the largest, spoils the line. Even an ignored key
// spoils it with a number out of double range or with nesting 100000 levels deep.
TEST(ProgressLine, SpoiledLinesGiveNothing) {
  const std::vector<std::string> spoiled = {
      "",
      "loading models...",
      "[]",
      R"({"stage":"ocr"})",
      R"({"type":1})",
      R"({"type":"progress","progress":"30"})",
      R"({"type":"progress","progress":2147483648})",
      R"({"type":"progress","progress":1.5})",
      R"({"type":"progress","message":["a"]})",
      // A known key given twice: which value was meant is unknown.
      R"({"type":"progress","type":"error"})",
      R"({"type":"progress","progress":1,"progress":2})",
      R"({"type":"progress","error":null,"error":"x"})",
      // Numbers and nesting no reader should meet.
      R"({"type":"progress","progress":1e400})",
      R"({"type":"progress","extra":1e400})",
      R"({"type":"progress","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& line : spoiled) {
    SCOPED_TRACE(line.substr(0, 80));
    EXPECT_FALSE(pipeline::parse_progress_event(line));
  }
}

// Duplicates spoil a line only among the known keys at the top level.
TEST(ProgressLine, RepeatedUnknownOrNestedKeysDoNotSpoilIt) {
  for (const char* line : {R"({"type":"completed","x":1,"x":2})",
                           R"({"type":"completed","extra":{"type":1,"type":2}})"}) {
    SCOPED_TRACE(line);
    auto event = pipeline::parse_progress_event(line);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, "completed");
  }
}

}  // namespace
