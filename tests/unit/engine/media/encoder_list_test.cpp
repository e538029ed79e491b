/*
 * Checks how found encoders become a list with a hardware flag and one active entry, and how that
 * list looks as JSON. The plain tests feed hand-made entries to the list functions, so their
 * results don't depend on the machine. The fixture tests save a codec in the settings store, call
 * `list_encoders` through a command table and parse the reply. What they may expect there depends
 * on the graphics devices present, so hardware claims are made only where no device node is found.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/config_home.h"
#include "features/settings/settings.h"
#include "fakes/invoke.h"
#include "base/json.h"
#include "rpc/encoders.h"
#include "engine/media/encoder_list.h"
#include "features/settings/settings.h"

using namespace pelko;
using namespace pelko::media;
using namespace pelko::rpc;

namespace {

const EncoderInfo kHw264{"Vendor H.264 Encoder", true, "h264"};
const EncoderInfo kSw264{"libx264 H.264", false, "h264"};
const EncoderInfo kHwHevc{"Vendor HEVC Encoder", true, "hevc"};
const EncoderInfo kSwHevc{"libx265 H.265 / HEVC", false, "hevc"};

// `has_hardware` covers the whole list, while `active` looks only at entries of the configured
// codec. With a hardware and a software h264 entry and the setting "hevc", the flag is true and
// nothing is active.
TEST(EncoderList, ActiveFollowsTheConfiguredCodec) {
  struct Case {
    const char* name;
    std::vector<EncoderInfo> found;
    const char* codec;
    bool has_hardware;
    std::optional<EncoderInfo> active;
  };
  const Case cases[] = {
      {"hardware first", {kHw264, kSw264}, "h264", true, kHw264},
      {"no encoder of that codec", {kHw264, kSw264}, "hevc", true, std::nullopt},
      {"upper case setting, software only", {kSw264, kSwHevc}, "HEVC", false, kSwHevc},
      {"a hardware entry wins even when listed later", {kSwHevc, kSw264, kHwHevc}, "hevc", true, kHwHevc},
      {"only ASCII letters are lowered", {kSw264}, "H.264", false, std::nullopt},
      {"no lowering beyond ASCII", {kSw264}, "h264\xC3\x84", false, std::nullopt},
      {"nothing found", {}, "h264", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = make_encoder_list(c.found, c.codec);
    EXPECT_EQ(list.encoders, c.found);
    EXPECT_EQ(list.has_hardware, c.has_hardware);
    EXPECT_EQ(list.active, c.active);
  }
}

// Blankness decides only whether an entry is taken; the padding of a name that has other
// characters survives.
TEST(EncoderList, BlankNamesAreLeftOutAndOthersKeptAsReported) {
  std::vector<EncoderInfo> list;
  append_named_encoder(list, "   ", false, "h264");
  append_named_encoder(list, "", true, "h264");
  append_named_encoder(list, "\t\n", false, "hevc");
  append_named_encoder(list, " padded name ", false, "hevc");
  append_named_encoder(list, " padded name ", false, "hevc");  // reported twice, listed twice
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (EncoderInfo{" padded name ", false, "hevc"}));
  EXPECT_EQ(list[1], list[0]);

  std::vector<EncoderInfo> more{kSwHevc, kHwHevc};
  append_encoder_list(list, more);
  EXPECT_EQ(list, (std::vector<EncoderInfo>{list[0], list[0], kSwHevc, kHwHevc}));
}

// A quote in a name has to come out escaped, and a list without an active entry still carries the
// key, as null.
TEST(EncoderList, JsonShape) {
  auto list = make_encoder_list({kHw264, {"x \"quoted\"", false, "h264"}}, "h264");
  EXPECT_EQ(json::to_compact(encoder_list_json(list)),
            "{\"encoders\":[{\"name\":\"Vendor H.264 Encoder\",\"hardware\":true,\"codec\":\"h264\"},"
            "{\"name\":\"x \\\"quoted\\\"\",\"hardware\":false,\"codec\":\"h264\"}],\"hasHardware\":true,"
            "\"active\":{\"name\":\"Vendor H.264 Encoder\",\"hardware\":true,\"codec\":\"h264\"}}");
  EXPECT_EQ(json::to_compact(encoder_list_json(make_encoder_list({}, "h264"))),
            "{\"encoders\":[],\"hasHardware\":false,\"active\":null}");
}

// This machine's libavcodec, through the command table.
class ListEncodersCommand : public ::testing::Test {
 protected:
  // Runs before the first fixture object exists, so the config home is in place before any `store`
  // member is constructed.
  static void SetUpTestSuite() { config_home = new fakes::PrivateConfigHome("encoders"); }
  static void TearDownTestSuite() {
    delete config_home;
    config_home = nullptr;
  }
  static inline fakes::PrivateConfigHome* config_home = nullptr;
  void SetUp() override { register_encoder_commands(table, store, hardware); }

  // The codec reaches the command through the saved settings, not as an argument. The checks are
  // EXPECT because gtest's fatal assertions need a function returning void.
  json::Json list_with_codec(const std::string& codec) {
    auto s = store.load();
    s.codec = codec;
    EXPECT_TRUE(store.save(s));
    auto reply = fakes::call(table, "list_encoders");
    EXPECT_TRUE(reply.ok()) << reply.body();
    return json::Json::parse(reply.body());
  }

  // A device node doesn't prove that an encoder works, so true only means hardware can't be ruled
  // out. With the error code overload, a failed lookup counts as absent instead of throwing.
  static bool gpu_may_exist() {
    std::error_code ec;
    return std::filesystem::exists("/dev/dri", ec) || std::filesystem::exists("/dev/nvidia0", ec);
  }

  settings::SettingsStore store;
  HardwareProbe hardware;
  rpc::CommandTable table;
};

TEST_F(ListEncodersCommand, SoftwareEncodersOfThisMachine) {
  auto list = list_with_codec("h264");
  const auto& encoders = list["encoders"];
  ASSERT_TRUE(encoders.is_array());
  // The result points into `list` and is null when no name matches. The space ending each prefix
  // keeps a longer name such as "libx264rgb" from matching.
  auto find = [&](std::string_view prefix) -> const json::Json* {
    for (const auto& e : encoders)
      if (e["name"].get<std::string>().starts_with(prefix)) return &e;
    return nullptr;
  };
  const json::Json* x264 = find("libx264 ");
  const json::Json* x265 = find("libx265 ");
  ASSERT_TRUE(x264 && x265) << list.dump();
  EXPECT_EQ((*x264)["hardware"], false);
  EXPECT_EQ((*x264)["codec"], "h264");
  EXPECT_EQ((*x265)["hardware"], false);
  EXPECT_EQ((*x265)["codec"], "hevc");

  // Grouped by codec (h264 before hevc), hardware before software within each.
  std::vector<std::pair<std::string, bool>> order;
  for (const auto& e : encoders) order.emplace_back(e["codec"], e["hardware"]);
  // Ranks run h264 hardware 0, h264 software 1, hevc hardware 2, hevc software 3. Equal neighbours
  // pass, so a group may hold several encoders.
  auto rank = [](const std::pair<std::string, bool>& g) { return (g.first == "hevc" ? 2 : 0) + (g.second ? 0 : 1); };
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LE(rank(order[i - 1]), rank(order[i])) << list.dump();

  if (!gpu_may_exist()) {
    EXPECT_EQ(list["hasHardware"], false);
    for (const auto& e : encoders) EXPECT_EQ(e["hardware"], false) << e.dump();
  }
}

TEST_F(ListEncodersCommand, ActiveFollowsTheSavedCodec) {
  // A hardware entry would win over the software names expected below.
  if (gpu_may_exist()) GTEST_SKIP() << "the active entry depends on this machine's graphics hardware";
  EXPECT_TRUE(list_with_codec("h264")["active"]["name"].get<std::string>().starts_with("libx264 H.264"));
  EXPECT_TRUE(list_with_codec("hevc")["active"]["name"].get<std::string>().starts_with("libx265 "));
  EXPECT_EQ(list_with_codec("HEVC")["active"]["codec"], "hevc");
  // Lowering gives "h.264", which still differs from "h264" because of the dot.
  EXPECT_TRUE(list_with_codec("H.264")["active"].is_null());
}

}  // namespace
