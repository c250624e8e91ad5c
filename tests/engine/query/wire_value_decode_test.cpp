#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "engine/query/wire_value.h"
#include "tests/engine/query/query_values.h"

namespace ostrel {
namespace {

std::pmr::memory_resource* heap() { return std::pmr::get_default_resource(); }

// Bytes from spaced hex: "05 00 00 00 01 61".
std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The JSON of the decoded value, or "error:<name>"; checks that the whole
// input was read on success.
std::string decoded(const std::string& input) {
  std::string_view reader = input;
  auto value = decodeWireValue(reader, heap());
  if (!value) return "error:" + std::string(errorName(value.error()));
  EXPECT_TRUE(reader.empty()) << reader.size() << " bytes left";
  return test::json(*value);
}

std::string encoded(const Value& value) {
  std::string out;
  EXPECT_TRUE(encodeWireValue(out, value));
  return out;
}

TEST(WireValueDecode, ReadsBackWhatTheEncoderWrote) {
  constexpr std::string_view kLiterals[] = {
      "1", "9000000000", "2.5", "true", "false", "'abc'", "''", "[]", "[1, 'a', [2, [3]]]", "[:]",
      "['a':1, 'b':['c':[true]]]",
  };
  for (std::string_view literal : kLiterals) {
    Value value = test::literal(literal);
    EXPECT_EQ(decoded(encoded(value)), test::json(value)) << literal;
  }
  EXPECT_EQ(decoded(encoded(Value())), "null");
  EXPECT_EQ(decoded(encoded(Value::makeInt(-7))), "-7");
  EXPECT_EQ(decoded(encoded(Value::makeLong(INT64_MIN))), "-9223372036854775808");
  EXPECT_EQ(decoded(encoded(Value::makeDouble(-0.5))), "-0.5");
}

TEST(WireValueDecode, ElementsKeepTheirFieldsAndEdgeEnds) {
  VertexValue vertex(heap());
  vertex.id = 7;
  vertex.label = ByteString("person", heap());
  vertex.properties.put("name", Value::makeString("ann", heap()));
  Value vertexValue = Value::makeVertex(std::move(vertex));
  EXPECT_EQ(decoded(encoded(vertexValue)), test::json(vertexValue));

  // The in-vertex and out-vertex must not swap on the way through.
  EdgeValue edge(heap());
  edge.id = 3;
  edge.label = ByteString("knows", heap());
  edge.inV = 11;
  edge.inVLabel.emplace("person", heap());
  edge.outV = 22;
  Value edgeValue = Value::makeEdge(std::move(edge));
  const std::string json = decoded(encoded(edgeValue));
  EXPECT_EQ(json, test::json(edgeValue));
  EXPECT_NE(json.find("\"inV\":11"), std::string::npos) << json;
  EXPECT_NE(json.find("\"outV\":22"), std::string::npos) << json;

  std::string input = encoded(edgeValue);
  std::string_view reader = input;
  auto back = decodeWireValue(reader, heap());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->edge().inV, 11u);
  EXPECT_EQ(back->edge().outV, 22u);
  ASSERT_TRUE(back->edge().inVLabel.has_value());
  EXPECT_EQ(back->edge().inVLabel->view(), "person");
  EXPECT_FALSE(back->edge().outVLabel.has_value());
  EXPECT_EQ(back->edge().weight, 1.0);
}

TEST(WireValueDecode, PathsKeepLabelsAndObjects) {
  PathValue path(heap());
  LabelSet first(heap());
  first.emplace_back("a", heap());
  path.labels.push_back(std::move(first));
  path.labels.emplace_back();
  path.objects.push_back(Value::makeLong(1));
  path.objects.push_back(Value::makeString("x", heap()));
  std::string input = encoded(Value::makePath(std::move(path)));
  std::string_view reader = input;
  auto back = decodeWireValue(reader, heap());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->is(ValueKind::path));
  ASSERT_EQ(back->path().labels.size(), 2u);
  EXPECT_EQ(back->path().labels[0][0].view(), "a");
  EXPECT_TRUE(back->path().labels[1].empty());
  ASSERT_EQ(back->path().objects.size(), 2u);
  EXPECT_EQ(back->path().objects[1].asString(), "x");
}

TEST(WireValueDecode, MalformedInputIsAnErrorNotACrash) {
  struct Case { std::string_view hex; std::string_view result; };
  constexpr Case kCases[] = {
      {"0b", "error:InvalidType"},                                  // a type byte above 10
      {"ff", "error:InvalidType"},
      {"02 00 00", "error:EndOfStream"},                            // short int
      {"05 00 00 00 05 61 62", "error:EndOfStream"},                // string shorter than its length
      {"06 ff ff ff ff 00", "error:EndOfStream"},                   // a huge count, one element there
      {"07 00 00 00 01 02 00 00 00 01 00", "error:InvalidType"},    // a map key that is not a string
      {"08 05 00 00 00 00 05 00 00 00 00 07 00 00 00 00", "error:MalformedBinary"},  // vertex id a string
      {"08 03 00 00 00 00 00 00 00 01 05 00 00 00 00 06 00 00 00 00", "error:MalformedBinary"},  // properties a list
      {"0a 06 00 00 00 01 02 00 00 00 01 06 00 00 00 00", "error:MalformedBinary"},  // a label list holding an int
      {"", "error:EndOfStream"},
  };
  for (const auto& c : kCases) EXPECT_EQ(decoded(bytes(c.hex)), c.result) << c.hex;
}

TEST(WireValueDecode, NestingIsCappedSoNoReplyCanExhaustTheStack) {
  auto nestedLists = [](std::size_t depth) {
    std::string input;
    for (std::size_t i = 0; i < depth; ++i) input += bytes("06 00 00 00 01");
    input += bytes("00");
    return input;
  };
  EXPECT_NE(decoded(nestedLists(kMaxWireNestingDepth)).find("[[[null]]]"), std::string::npos);
  EXPECT_EQ(decoded(nestedLists(kMaxWireNestingDepth + 1)), "error:MalformedBinary");
  EXPECT_EQ(decoded(nestedLists(1'000'000)), "error:MalformedBinary");
}

// Counts the bytes handed out, to bound what a hostile reply can make the
// decoder reserve.
class CountingResource : public std::pmr::memory_resource {
 public:
  std::size_t allocated = 0;

 private:
  void* do_allocate(std::size_t size, std::size_t alignment) override {
    allocated += size;
    return std::pmr::new_delete_resource()->allocate(size, alignment);
  }
  void do_deallocate(void* pointer, std::size_t size, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(pointer, size, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(WireValueDecode, AnnouncedCountsReserveLittleBeforeTheirElementsArrive) {
  // Lists and maps nested to the depth cap, each announcing 2^32 - 1
  // elements, padded so every level sees many bytes left: a decoder that
  // reserved by the announced count (or by the bytes left) at every level
  // would ask for thousands of times the reply's size.
  std::string input;
  for (std::size_t i = 0; i < kMaxWireNestingDepth; ++i) input += bytes(i % 2 ? "07 ff ff ff ff 05 00 00 00 01 6b" : "06 ff ff ff ff");
  input += bytes("00");
  input += std::string(1 << 20, '\xff');  // not a type: decoding stops here
  CountingResource counting;
  std::string_view reader = input;
  auto value = decodeWireValue(reader, &counting);
  ASSERT_FALSE(value);  // the announced elements never come
  EXPECT_LT(counting.allocated, 32u * input.size()) << counting.allocated << " bytes for a " << input.size() << "-byte reply";
}

}  // namespace
}  // namespace ostrel
