/*
 * Pins down the built-in table of OCR model profiles and the helpers around it. The table is built
 * by model_profiles_for_hub from a base address, and the tests read its entries either by position
 * or through profile_named, comparing file names, parameters, addresses and digests with literals.
 * The remaining tests cover lookup by name, the choice of assets for a set of stages, the
 * environment override of the hub address and the name of a partial download. Changing a profile
 * therefore usually means changing expectations in more than one test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <glintocr/model.hpp>
#include <string>
#include <vector>

namespace glintocr {
namespace {

// Has no trailing slash, because DownloadAddresses joins it directly to paths that begin with one.
constexpr std::string_view kHub = "https://hub.test/owner/repo";

// Returns a reference into the table, so the table must outlive the result. An unknown name
// records a non-fatal failure and yields the first entry, which lets the test go on; the table
// must not be empty, since front() needs an element.
const ModelProfile& profile_named(const std::vector<ModelProfile>& table, std::string_view name) {
  for (const ModelProfile& p : table) {
    if (p.name == name) return p;
  }
  ADD_FAILURE() << "no profile " << name;
  return table.front();
}

TEST(ModelProfiles, TableOrderFamiliesAndFiles) {
  const auto table = model_profiles_for_hub(kHub);
  struct Row {
    std::string_view name, family, det, cls, rec, dict;
  };
  // Rows are compared by index, so their order is part of the expectation: a new profile needs its
  // row at the same position as in the table.
  const std::vector<Row> rows = {
      {"ppocrv6-small", "PP-OCRv6", "PP-OCRv6_det_small.onnx",
       "ch_ppocr_mobile_v2.0_cls_mobile.onnx", "PP-OCRv6_rec_small.onnx", "ppocrv6_dict.txt"},
      {"ppocrv6-tiny", "PP-OCRv6", "PP-OCRv6_det_tiny.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx",
       "PP-OCRv6_rec_tiny.onnx", "ppocrv6_tiny_dict.txt"},
      {"ppocrv6-medium", "PP-OCRv6", "PP-OCRv6_det_medium.onnx",
       "ch_ppocr_mobile_v2.0_cls_mobile.onnx", "PP-OCRv6_rec_medium.onnx", "ppocrv6_dict.txt"},
      {"ppocrv4-en-mobile", "PP-OCRv4", "en_PP-OCRv3_det_mobile.onnx",
       "ch_ppocr_mobile_v2.0_cls_mobile.onnx", "en_PP-OCRv4_rec_mobile.onnx", "en_dict.txt"},
      {"ppocrv5-ch-mobile", "PP-OCRv5", "ch_PP-OCRv5_det_mobile.onnx",
       "ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx", "ch_PP-OCRv5_rec_mobile.onnx",
       "ppocrv5_dict.txt"},
      {"ppocrv5-en-mobile", "PP-OCRv5", "ch_PP-OCRv5_det_mobile.onnx",
       "ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx", "en_PP-OCRv5_rec_mobile.onnx",
       "ppocrv5_en_dict.txt"},
      {"ppocrv5-ch-server", "PP-OCRv5", "ch_PP-OCRv5_det_server.onnx",
       "ch_PP-LCNet_x1_0_textline_ori_cls_server.onnx", "ch_PP-OCRv5_rec_server.onnx",
       "ppocrv5_dict.txt"},
      {"ppocrv4-ch-mobile", "PP-OCRv4", "ch_PP-OCRv4_det_infer.onnx",
       "ch_ppocr_mobile_v2.0_cls_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"},
  };
  // Must stop the test on a mismatch, because the loop indexes the table with the row count and
  // would read past the end of a shorter one.
  ASSERT_EQ(table.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ModelProfile& p = table[i];
    EXPECT_EQ(p.name, rows[i].name);
    EXPECT_EQ(p.family, rows[i].family) << p.name;
    EXPECT_EQ(p.det.file, rows[i].det) << p.name;
    EXPECT_EQ(p.cls.file, rows[i].cls) << p.name;
    EXPECT_EQ(p.rec.file, rows[i].rec) << p.name;
    EXPECT_EQ(p.dict.file, rows[i].dict) << p.name;
    // Each asset must carry the kind of the member it sits in, since selection results are told
    // apart by kind alone.
    EXPECT_EQ(p.det.kind, AssetKind::det);
    EXPECT_EQ(p.cls.kind, AssetKind::cls);
    EXPECT_EQ(p.rec.kind, AssetKind::rec);
    EXPECT_EQ(p.dict.kind, AssetKind::dict);
    // Shared parameters.
    EXPECT_EQ(p.det_max_candidates, 1000u);
    // The application's own profile lifts only short sides under 64 (screen text).
    EXPECT_EQ(p.det_limit_side_len, p.name == kPinnedProfileName ? 64u : 736u) << p.name;
    EXPECT_EQ(p.det_limit_type, LimitType::min);
    EXPECT_EQ(p.cls_labels, (std::vector<std::string_view>{"0", "180"}));
    EXPECT_EQ(p.rec_image_shape, (std::array<std::uint64_t, 3>{3, 48, 320}));
    // The classifier input shape follows the family. PP-OCRv6 profiles use the same classifier
    // file as ppocrv4-en-mobile and so share 3 x 48 x 192; only PP-OCRv5 expects 3 x 80 x 160.
    const auto expected_cls = p.family == "PP-OCRv5" ? std::array<std::uint64_t, 3>{3, 80, 160}
                                                     : std::array<std::uint64_t, 3>{3, 48, 192};
    EXPECT_EQ(p.cls_image_shape, expected_cls) << p.name;
  }
}

TEST(ModelProfiles, DescriptionsOfOneProfile) {
  const auto table = model_profiles_for_hub(kHub);
  const ModelProfile& p = profile_named(table, "ppocrv5-en-mobile");
  // The English profile reuses the detection file of ppocrv5-ch-mobile, so its description says
  // Chinese.
  EXPECT_EQ(p.det.description, "PP-OCRv5 Chinese mobile detection model");
  EXPECT_EQ(p.cls.description, "PP-OCRv5 mobile text-line orientation classifier");
  EXPECT_EQ(p.rec.description, "PP-OCRv5 English mobile recognition model");
  EXPECT_EQ(p.dict.description, "PP-OCRv5 English recognition dictionary");
  EXPECT_EQ(profile_named(table, "ppocrv6-tiny").dict.description,
            "PP-OCRv6 tiny recognition dictionary");
  // The description belongs to the file rather than to the profile: a PP-OCRv6 profile with a
  // borrowed classifier shows the PP-OCRv4 text.
  EXPECT_EQ(profile_named(table, "ppocrv6-small").cls.description,
            "PP-OCRv4 text direction classifier");
}

TEST(ModelProfiles, DownloadAddresses) {
  const auto table =
      model_profiles_for_hub("https://hub.test/owner/repo/");  // trailing slash dropped
  // The table was built from the address with a slash and the expectation starts from the one
  // without, so equal addresses prove that exactly one slash stands at the join.
  const std::string base(kHub);
  struct Row {
    std::string_view profile;
    AssetKind kind;
    std::string_view path;
  };
  // These paths can't be derived from the profile name. The medium dictionary lies under the small
  // model's directory, the ppocrv5-ch-mobile dictionary under the server model's, and a PP-OCRv3
  // detection file under PP-OCRv4. PP-OCRv6 dictionaries resolve at master, the other rows at
  // v3.9.0.
  const std::vector<Row> rows = {
      {"ppocrv6-small", AssetKind::det,
       "/resolve/v3.9.0/onnx/PP-OCRv6/det/PP-OCRv6_det_small.onnx"},
      {"ppocrv6-small", AssetKind::cls,
       "/resolve/v3.9.0/onnx/PP-OCRv4/cls/ch_ppocr_mobile_v2.0_cls_mobile.onnx"},
      {"ppocrv6-small", AssetKind::rec,
       "/resolve/v3.9.0/onnx/PP-OCRv6/rec/PP-OCRv6_rec_small.onnx"},
      {"ppocrv6-small", AssetKind::dict,
       "/resolve/master/paddle/PP-OCRv6/rec/PP-OCRv6_rec_small/ppocrv6_dict.txt"},
      {"ppocrv6-medium", AssetKind::dict,
       "/resolve/master/paddle/PP-OCRv6/rec/PP-OCRv6_rec_small/ppocrv6_dict.txt"},
      {"ppocrv6-tiny", AssetKind::dict,
       "/resolve/master/paddle/PP-OCRv6/rec/PP-OCRv6_rec_tiny/ppocrv6_tiny_dict.txt"},
      {"ppocrv4-en-mobile", AssetKind::det,
       "/resolve/v3.9.0/onnx/PP-OCRv4/det/en_PP-OCRv3_det_mobile.onnx"},
      {"ppocrv4-en-mobile", AssetKind::dict,
       "/resolve/v3.9.0/paddle/PP-OCRv4/rec/en_PP-OCRv4_rec_mobile/en_dict.txt"},
      {"ppocrv5-ch-mobile", AssetKind::cls,
       "/resolve/v3.9.0/onnx/PP-OCRv5/cls/ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx"},
      {"ppocrv5-ch-mobile", AssetKind::dict,
       "/resolve/v3.9.0/paddle/PP-OCRv5/rec/ch_PP-OCRv5_rec_server/ppocrv5_dict.txt"},
      {"ppocrv5-en-mobile", AssetKind::dict,
       "/resolve/v3.9.0/paddle/PP-OCRv5/rec/en_PP-OCRv5_rec_mobile/ppocrv5_en_dict.txt"},
      {"ppocrv4-ch-mobile", AssetKind::rec,
       "/resolve/v3.9.0/onnx/PP-OCRv4/rec/ch_PP-OCRv4_rec_infer.onnx"},
      {"ppocrv4-ch-mobile", AssetKind::dict,
       "/resolve/v3.9.0/paddle/PP-OCRv4/rec/ch_PP-OCRv4_rec_infer/ppocr_keys_v1.txt"},
  };
  for (const Row& row : rows) {
    const ModelProfile& p = profile_named(table, row.profile);
    // The order must match the numeric values of AssetKind, because the kind is cast to an index
    // below. Reordering the enum without this array would compare the wrong asset's address.
    const ModelAsset* assets[] = {&p.det, &p.cls, &p.rec, &p.dict};
    EXPECT_EQ(assets[static_cast<int>(row.kind)]->url, base + std::string(row.path)) << row.profile;
  }
}

TEST(ModelProfiles, OnlyTheObtainableProfileIsPinned) {
  for (const ModelProfile& p : model_profiles_for_hub(kHub)) {
    // Iterates over pointers to the four assets, so nothing is copied and every asset of a profile
    // is held to the same rule.
    for (const ModelAsset* a : {&p.det, &p.cls, &p.rec, &p.dict}) {
      if (p.name == kPinnedProfileName) {
        // Fatal, because the next two checks dereference the optional digest.
        ASSERT_TRUE(a->sha256) << a->file;
        EXPECT_EQ(a->sha256->size(), 64u);
        // Together with the length of 64 this demands a SHA-256 digest in lower-case hex; an
        // upper-case digit would fail.
        EXPECT_EQ(a->sha256->find_first_not_of("0123456789abcdef"), std::string_view::npos);
      } else {
        EXPECT_FALSE(a->sha256) << p.name << " " << a->file;
      }
    }
  }
}

TEST(FindModelProfile, AsciiCaseInsensitiveExactName) {
  // The name that comes back is the table's spelling, not the caller's, as the upper-case and
  // mixed-case lookups show.
  EXPECT_EQ(find_model_profile("ppocrv6-small")->name, "ppocrv6-small");
  EXPECT_EQ(find_model_profile("PPOCRV6-SMALL")->name, "ppocrv6-small");
  EXPECT_EQ(find_model_profile("PpOcRv4-Ch-Mobile")->name, "ppocrv4-ch-mobile");
  // Near misses that must not match: a trailing space, a family name, an empty name, a prefix and
  // an underscore in place of the hyphen. Folding case is the only leniency.
  for (std::string_view miss :
       {"ppocrv6-small ", "PP-OCRv6", "", "ppocrv6-smal", "ppocrv6_small"}) {
    EXPECT_FALSE(find_model_profile(miss)) << "'" << miss << "'";
  }
}

TEST(SelectModelAssets, StagesInFixedOrder) {
  // Held by value, so the lambda's reference stays valid through all the checks below.
  const ModelProfile p = *find_model_profile("ppocrv6-small");
  // Reduces a selection to its kinds, so that one comparison checks both which assets were chosen
  // and their order.
  const auto kinds = [&](ModelStages s) {
    std::vector<AssetKind> out;
    for (const ModelAsset& a : select_model_assets(p, s)) out.push_back(a.kind);
    return out;
  };
  using K = AssetKind;
  // The recognition flag brings two assets, the model and its dictionary, so three flags give four
  // entries. Stages that are off leave no gap in the order.
  EXPECT_EQ(kinds({true, true, true}), (std::vector<K>{K::det, K::cls, K::rec, K::dict}));
  EXPECT_EQ(kinds({true, false, true}), (std::vector<K>{K::det, K::rec, K::dict}));
  EXPECT_EQ(kinds({false, true, false}), (std::vector<K>{K::cls}));
  EXPECT_EQ(kinds({false, false, false}), (std::vector<K>{}));
}

TEST(ModelHub, EnvironmentOverridesTheBuiltInBase) {
  // ctest runs each test in its own process; the variable is unset again at the end anyway.
  ::unsetenv("QEL_MODEL_HUB");
  // Read while the variable is unset, so it can serve as the expected value for the empty setting
  // further down.
  const std::string built_in = model_hub_base();
  // Fatal, because back() on an empty string is undefined.
  ASSERT_FALSE(built_in.empty());
  EXPECT_NE(built_in.back(), '/');
  ::setenv("QEL_MODEL_HUB", "http://127.0.0.1:8080/mirror//", 1);
  // Both trailing slashes go, not just one; otherwise the joined address below would contain a
  // double slash.
  EXPECT_EQ(model_hub_base(), "http://127.0.0.1:8080/mirror");
  EXPECT_EQ(
      model_profiles_for_hub(model_hub_base()).front().det.url,
      "http://127.0.0.1:8080/mirror/resolve/v3.9.0/onnx/PP-OCRv6/det/PP-OCRv6_det_small.onnx");
  ::setenv("QEL_MODEL_HUB", "", 1);
  // A variable that is set but empty counts as unset and falls back to the built-in base.
  EXPECT_EQ(model_hub_base(), built_in);
  ::unsetenv("QEL_MODEL_HUB");
}

TEST(PartPath, AppendsToTheFileName) {
  // The suffix is appended, not swapped for the extension: dict.txt becomes dict.txt.part and not
  // dict.part, so files that differ only in extension keep distinct partial names.
  EXPECT_EQ(part_path("/cache/PP-OCRv6_det_small.onnx"),
            std::filesystem::path("/cache/PP-OCRv6_det_small.onnx.part"));
  EXPECT_EQ(part_path("dict.txt"), std::filesystem::path("dict.txt.part"));
}

}  // namespace
}  // namespace glintocr
