/*
 * Checks how the model cache verifies, downloads, installs and locks its files, using small
 * generated files and a local HTTP fake, here called LoopbackHub. Each ModelCacheTest has its own
 * hub, temporary folder and profile; the profile's addresses point at that hub and its digests
 * come from the same bytes that serve_all() publishes. A test sets routes or places files, calls
 * the cache, and then looks at the error, the folder or the request counts. Races are tried with
 * two threads and with two processes; for the latter this same binary is started again, filtered
 * to ModelCacheChild, and learns the folder and hub from environment variables.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glintocr/model.hpp>
#include <qel/test_fakes/http_server.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; the spawn calls below pass it on or extend a copy
// of it.
extern char** environ;

namespace glintocr {
namespace {

namespace fs = std::filesystem;
using LoopbackHub = qel::test_fakes::HttpFake;

// Computes the expected digests directly with OpenSSL, so they do not depend on sha256_file(),
// which is itself tested here. Each byte gives two lowercase digits, high half first: 0xba becomes
// "ba".
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Deterministic bytes, so that a child process builds the same files and digests.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps, so the sequence is the same on each run. The top byte is used below
  // because the low bits of such a generator repeat after short periods.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Fake model files: the detector spans several 64 KiB chunks.
struct FakeFiles {
  // 300000 bytes are four chunks of 65536 plus 37856, so the last one is partial; 70000 is one
  // chunk plus 4464. The digests must stay declared after the contents, since members are
  // initialised in declaration order.
  std::string det = pattern(300'000, 1);
  std::string cls = pattern(1'000, 2);
  std::string rec = pattern(70'000, 3);
  std::string dict = "a\nb\nc\n";
  // Digests live here because ModelAsset holds views.
  std::string det_sha = sha256_hex(det), cls_sha = sha256_hex(cls), rec_sha = sha256_hex(rec),
              dict_sha = sha256_hex(dict);
};

// Built once on first use, even with several threads, and kept until the program ends, so views
// into the digests stay valid for each profile made from them.
const FakeFiles& fake() {
  static const FakeFiles files;
  return files;
}

constexpr const char* kDetPath = "/resolve/v3.9.0/onnx/TEST/det/test_det.onnx";
constexpr const char* kClsPath = "/resolve/v3.9.0/onnx/TEST/cls/test_cls.onnx";
constexpr const char* kRecPath = "/resolve/v3.9.0/onnx/TEST/rec/test_rec.onnx";
constexpr const char* kDictPath = "/resolve/v3.9.0/paddle/TEST/rec/test_rec/test_dict.txt";

// Built like the built-in profiles, with its own small files and digests.
ModelProfile test_profile(const std::string& hub) {
  const FakeFiles& f = fake();
  // Starts from a copy, so fields not assigned below keep the pinned profile's values. The result
  // is dereferenced unchecked: the name must belong to a known profile.
  ModelProfile p = *find_model_profile(kPinnedProfileName);
  p.name = "test-profile";
  p.family = "TEST";
  p.det = {"test detection model", "test_det.onnx", hub + kDetPath, f.det_sha, AssetKind::det};
  p.cls = {"test direction classifier", "test_cls.onnx", hub + kClsPath, f.cls_sha, AssetKind::cls};
  p.rec = {"test recognition model", "test_rec.onnx", hub + kRecPath, f.rec_sha, AssetKind::rec};
  p.dict = {"test dictionary", "test_dict.txt", hub + kDictPath, f.dict_sha, AssetKind::dict};
  return p;
}

using Route = LoopbackHub::Route;

Route ok_route(std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  Route r;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

// Lets a case set just the fields it cares about inside an expression, which is what the
// initialiser list of the failure cases needs.
template <class Change>
Route route(Change change) {
  Route r;
  change(r);
  return r;
}

// Sets all four routes anew, so it also undoes an earlier override. A test that wants one special
// route must call hub.set() after this.
void serve_all(LoopbackHub& hub, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  const FakeFiles& f = fake();
  hub.set(kDetPath, ok_route(f.det, delay));
  hub.set(kClsPath, ok_route(f.cls, delay));
  hub.set(kRecPath, ok_route(f.rec, delay));
  hub.set(kDictPath, ok_route(f.dict, delay));
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty fake contents
// also fails when the file is missing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before the caller goes on. Existing contents are replaced.
void write_file(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

constexpr ModelStages kAll{true, true, true};
// The middle flag is the classifier stage, left out here.
constexpr ModelStages kDetRec{true, false, true};

class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "glintocr-cache-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so it needs a writable string, and the real
    // name is known only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Only named, not created: some tests check that ensure_models() makes it, and the others
    // create it themselves.
    dir_ = root_ / "ocr-models";
    profile_ = test_profile(hub_.base());
  }
  void TearDown() override {
    // The error_code overload reports a failed cleanup there instead of throwing out of
    // TearDown().
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path lock_file() const { return dir_ / kModelCacheLockName; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
  }
  void place_all() {
    fs::create_directories(dir_);
    write_file(dir_ / "test_det.onnx", fake().det);
    write_file(dir_ / "test_cls.onnx", fake().cls);
    write_file(dir_ / "test_rec.onnx", fake().rec);
    write_file(dir_ / "test_dict.txt", fake().dict);
  }

  LoopbackHub hub_;
  fs::path root_, dir_;
  ModelProfile profile_;
};

TEST_F(ModelCacheTest, PresentFilesAreVerifiedWithoutLockOrRequest) {
  place_all();
  // A complete cache must satisfy both modes, as offline matters only when something is missing.
  for (DownloadMode mode : {DownloadMode::allow, DownloadMode::offline}) {
    ASSERT_TRUE(ensure_models(dir_, profile_, kAll, mode).has_value());
  }
  EXPECT_EQ(hub_.total_hits(), 0);
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(ModelCacheTest, MissingFilesAreDownloadedVerifiedAndInstalled) {
  serve_all(hub_);
  const auto result = ensure_models(dir_, profile_, kAll, DownloadMode::allow);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(dir_ / "test_det.onnx"), fake().det);
  EXPECT_EQ(read_file(dir_ / "test_cls.onnx"), fake().cls);
  EXPECT_EQ(read_file(dir_ / "test_rec.onnx"), fake().rec);
  EXPECT_EQ(read_file(dir_ / "test_dict.txt"), fake().dict);
  for (const char* path : {kDetPath, kClsPath, kRecPath, kDictPath})
    EXPECT_EQ(hub_.hits(path), 1) << path;
  // The full listing also shows that no part file is left, while the lock file stays in the folder
  // after use.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{".glintocr-model-cache.lock", "test_cls.onnx",
                                      "test_det.onnx", "test_dict.txt", "test_rec.onnx"}));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);

  // A second call only verifies.
  ASSERT_TRUE(ensure_models(dir_, profile_, kAll, DownloadMode::allow).has_value());
  // Still the four requests of the first call, one per file.
  EXPECT_EQ(hub_.total_hits(), 4);
}

TEST_F(ModelCacheTest, DetectionAndRecognitionOnlyNeverTouchTheClassifier) {
  serve_all(hub_);
  ASSERT_TRUE(ensure_models(dir_, profile_, kDetRec, DownloadMode::allow).has_value());
  EXPECT_EQ(hub_.hits(kClsPath), 0);
  EXPECT_FALSE(fs::exists(dir_ / "test_cls.onnx"));
  // Detector, recognizer and dictionary: the dictionary comes along with recognition.
  EXPECT_EQ(hub_.total_hits(), 3);
}

TEST_F(ModelCacheTest, WrongDigestOfAPresentFileFailsAndLeavesItAlone) {
  place_all();
  write_file(dir_ / "test_rec.onnx", "tampered");
  // The hub offers the right bytes, so the zero request count below shows that a bad file is
  // reported and not quietly repaired by a download.
  serve_all(hub_);
  const auto result = ensure_models(dir_, profile_, kAll, DownloadMode::allow);
  ASSERT_FALSE(result);
  const fs::path path = dir_ / "test_rec.onnx";
  EXPECT_EQ(result.error().to_string(),
            "failed to prepare test recognition model: sha256 mismatch for " + path.string() +
                ": expected " + fake().rec_sha + ", got " + sha256_hex("tampered"));
  EXPECT_EQ(result.error().asset_kind(), AssetErrorKind::ChecksumMismatch);
  EXPECT_EQ(result.error().path(), path);
  // A mismatch is found by comparing digests, so there is no underlying error to carry.
  EXPECT_EQ(result.error().source(), nullptr);
  EXPECT_EQ(read_file(path), "tampered");
  EXPECT_EQ(hub_.total_hits(), 0);
}

TEST_F(ModelCacheTest, ADirectoryAtTheAssetNameIsNotAFile) {
  fs::create_directories(dir_ / "test_det.onnx");
  const auto result = ensure_model_asset(dir_, profile_.det, DownloadMode::allow);
  ASSERT_FALSE(result);
  // Called directly, ensure_model_asset() reports without the "failed to prepare ..." prefix that
  // ensure_models() puts before an asset's error.
  EXPECT_EQ(result.error().to_string(),
            "model asset path is not a file: " + (dir_ / "test_det.onnx").string());
  EXPECT_EQ(result.error().asset_kind(), AssetErrorKind::Io);
}

TEST_F(ModelCacheTest, OfflineMissingFileIsNotFoundWithoutLock) {
  serve_all(hub_);
  const auto result = ensure_models(dir_, profile_, kAll, DownloadMode::offline);
  ASSERT_FALSE(result);
  const fs::path path = dir_ / "test_det.onnx";
  EXPECT_EQ(result.error().to_string(),
            "failed to prepare test detection model: missing model asset test "
            "detection model at " +
                path.string() + "; allow downloads or place the file in the model cache");
  EXPECT_EQ(result.error().asset_kind(), AssetErrorKind::NotFound);
  EXPECT_EQ(result.error().path(), path);
  // SetUp() did not create the folder, so this shows that the call makes it even in offline mode,
  // though it takes no lock.
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_EQ(hub_.total_hits(), 0);
}

TEST_F(ModelCacheTest, StalePartFileIsReplacedByAFreshDownload) {
  fs::create_directories(dir_);
  // These bytes are not the start of the detector, so a download that kept them and appended would
  // fail its digest check.
  write_file(part_path(dir_ / "test_det.onnx"), "left over from an interrupted download");
  serve_all(hub_);
  ASSERT_TRUE(ensure_models(dir_, profile_, kAll, DownloadMode::allow).has_value());
  EXPECT_EQ(read_file(dir_ / "test_det.onnx"), fake().det);
  EXPECT_FALSE(fs::exists(part_path(dir_ / "test_det.onnx")));
}

// Download failures: nothing of the failed asset stays behind, earlier assets stay installed.
TEST_F(ModelCacheTest, DownloadFailuresLeaveNoPartOrFinalFile) {
  struct Case {
    const char* name;
    LoopbackHub::Route rec_route;
    std::string expected;  // after "failed to prepare test recognition model: "
    AssetErrorKind kind;
  };
  // The cases name addresses and paths in their expected texts, so both are worked out before the
  // table is built.
  const std::string rec_url = hub_.base() + kRecPath;
  const fs::path rec = dir_ / "test_rec.onnx";
  const std::vector<Case> cases = {
      {"404", route([](Route& r) {
         r.status = 404;
         r.body = "nope";
       }),
       "download returned an error for " + rec_url, AssetErrorKind::Download},
      {"500 without body", route([](Route& r) { r.status = 500; }),
       "download returned an error for " + rec_url, AssetErrorKind::Download},
      {"wrong body", ok_route("not the model"),
       "sha256 mismatch for " + rec.string() + ": expected " + fake().rec_sha + ", got " +
           sha256_hex("not the model"),
       AssetErrorKind::ChecksumMismatch},
      {"body cut short", route([](Route& r) {
         // 1000 bytes are sent but 70000 announced, so the client misses 69000 and must fail while
         // reading, before any digest is compared.
         r.body = fake().rec.substr(0, 1000);
         r.content_length = fake().rec.size();
       }),
       "failed to read response body for " + rec_url, AssetErrorKind::Download},
      {"redirect to plain http", route([&](Route& r) {
         r.status = 302;
         // The target exists on the hub and could be fetched directly, but following a redirect to
         // plain http must fail. It counts as a failed transfer, hence "failed to download" and
         // not "returned an error".
         r.extra_headers = "Location: " + hub_.base() + kDetPath + "\r\n";
       }),
       "failed to download test recognition model from " + rec_url, AssetErrorKind::Download},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Files installed by the previous case would otherwise be found present, and a leftover could
    // hide a failure to clean up.
    fs::remove_all(dir_, ec);
    serve_all(hub_);
    // Must follow serve_all(), which would put the good recognizer route back.
    hub_.set(kRecPath, c.rec_route);
    const auto result = ensure_models(dir_, profile_, kAll, DownloadMode::allow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "failed to prepare test recognition model: " + c.expected);
    EXPECT_EQ(result.error().asset_kind(), c.kind);
    EXPECT_EQ(result.error().path(), rec);
    EXPECT_FALSE(fs::exists(rec));
    EXPECT_FALSE(fs::exists(part_path(rec)));
    // Assets are handled in the order detector, classifier, recognizer, dictionary. The first two
    // are therefore installed when the recognizer fails, and the dictionary has not been reached.
    EXPECT_EQ(read_file(dir_ / "test_det.onnx"), fake().det);
    EXPECT_EQ(read_file(dir_ / "test_cls.onnx"), fake().cls);
    EXPECT_FALSE(fs::exists(dir_ / "test_dict.txt"));
  }

  // The next call starts over for the missing files only.
  serve_all(hub_);
  // Hits add up over all the cases, so the check compares with the count so far. The detector from
  // the last case is still in the folder and must not be requested again.
  const int before = hub_.hits(kDetPath);
  ASSERT_TRUE(ensure_models(dir_, profile_, kAll, DownloadMode::allow).has_value());
  EXPECT_EQ(hub_.hits(kDetPath), before);
  EXPECT_EQ(read_file(rec), fake().rec);
}

TEST_F(ModelCacheTest, RefusesAddressesThatAreNotHttpsOrLoopback) {
  // Plain http to another host, a loopback address under another scheme, a local file and a
  // malformed address: neither the scheme nor the host alone is enough.
  for (std::string url : {"http://example.invalid/model.onnx", "ftp://127.0.0.1/model.onnx",
                          "file:///etc/passwd", "not a url"}) {
    SCOPED_TRACE(url);
    ModelAsset asset = profile_.det;
    asset.url = url;
    const auto result = ensure_model_asset(dir_.parent_path(), asset, DownloadMode::allow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "failed to download test detection model from " + url);
    EXPECT_EQ(result.error().asset_kind(), AssetErrorKind::Download);
    // The refusal arrives as an HTTP client error wrapped in the asset error, so the cause stays
    // available to the caller.
    ASSERT_NE(result.error().source(), nullptr);
    EXPECT_TRUE(std::holds_alternative<HttpClientError>(*result.error().source()));
  }
}

TEST_F(ModelCacheTest, UnreachableHubIsADownloadFailure) {
  // A port held bound but never listened on: connections are refused and nobody else gets it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Bound to port 0 like any free-port socket; the number read back is used for an address where
  // nobody answers.
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + kDetPath;
  ModelAsset asset = profile_.det;
  asset.url = url;
  fs::create_directories(dir_);
  const auto result = ensure_model_asset(dir_, asset, DownloadMode::allow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "failed to download test detection model from " + url);
  EXPECT_EQ(result.error().path(), dir_ / "test_det.onnx");
  EXPECT_FALSE(fs::exists(part_path(dir_ / "test_det.onnx")));
  ::close(fd);
}

// Runs a command to completion; true when it exits with 0.
bool run_quietly(std::vector<std::string> args) {
  // argv holds pointers into args, whose strings must stay alive and unchanged until the spawn has
  // returned. The null entry ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp() looks the command up in PATH and returns an error number instead of setting
  // errno.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A child ended by a signal has no exit code, so WIFEXITED is asked first and such a run counts
  // as failed.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A TLS server with a self-signed certificate, from the openssl command-line tool.
class SelfSignedTlsServer {
 public:
  // Makes a key and certificate in dir, starts the server and reads its port from its output. A
  // step that fails leaves port_ at 0, which the test takes as a reason to skip.
  explicit SelfSignedTlsServer(const fs::path& dir) {
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    if (!run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                      "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1"})) {
      return;
    }
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the server; only the copy made as its
    // standard output survives. With the parent's write end closed too, read() sees the end if the
    // server exits early.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     cert,      "-key",     key,       "-www"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      // The value is not specified after a failed spawn, and the destructor must not signal or
      // wait for an unrelated process.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // It announces "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string text;
    char buf[256];
    const auto accept_line_done = [&] {
      const auto at = text.find("ACCEPT ");
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    while (!accept_line_done()) {
      pollfd p{out[0], POLLIN, 0};
      // Waits up to 10 seconds for each piece of output, so a silent server cannot hang the test.
      if (::poll(&p, 1, 10'000) <= 0) break;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (accept_line_done()) {
      const auto at = text.find("ACCEPT ");
      const auto colon = text.rfind(':', text.find('\n', at));
      if (colon != std::string::npos && colon > at) port_ = std::stoi(text.substr(colon + 1));
    }
  }
  ~SelfSignedTlsServer() {
    // Waiting after the signal reaps the child, so no zombie remains and the port is free again.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(ModelCacheTest, TlsPeerThatCannotBeVerifiedIsRefused) {
  SelfSignedTlsServer server(root_);
  if (server.port() == 0) GTEST_SKIP() << "openssl command-line tool not usable here";
  ModelAsset asset = profile_.det;
  asset.url = "https://127.0.0.1:" + std::to_string(server.port()) + kDetPath;
  fs::create_directories(dir_);
  const auto result = ensure_model_asset(dir_, asset, DownloadMode::allow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "failed to download test detection model from " + asset.url);
  ASSERT_NE(result.error().source(), nullptr);
  EXPECT_EQ(std::get<HttpClientError>(*result.error().source()).curl_code,
            60)  // CURLE_PEER_FAILED_VERIFICATION
      << std::get<HttpClientError>(*result.error().source()).message;
  EXPECT_FALSE(fs::exists(dir_ / "test_det.onnx"));
}

TEST_F(ModelCacheTest, FileAppearingBeforeTheBodyIsNotReplaced) {
  serve_all(hub_);
  const fs::path path = dir_ / "test_det.onnx";
  hub_.set(kDetPath, route([&](Route& r) {
             r.body = fake().det;
             // Puts the file there after the client has found it missing and sent its request, but
             // before it gets a response.
             r.before_response = [&] { write_file(path, "placed by someone else"); };
           }));
  // The comma operator creates the folder before the call and then passes dir_ as the argument.
  const auto result =
      ensure_model_asset((fs::create_directories(dir_), dir_), profile_.det, DownloadMode::allow);
  ASSERT_FALSE(result);
  // This wording belongs to the check made before the body is stored; the next test reaches the
  // later one, which has its own message.
  EXPECT_EQ(result.error().to_string(), "refusing to replace existing model file " + path.string() +
                                            " while installing test detection model");
  EXPECT_EQ(result.error().asset_kind(), AssetErrorKind::Io);
  EXPECT_EQ(read_file(path), "placed by someone else");
  EXPECT_FALSE(fs::exists(part_path(path)));
}

TEST_F(ModelCacheTest, FileAppearingDuringTheBodyIsNotReplaced) {
  fs::create_directories(dir_);
  const fs::path path = dir_ / "test_det.onnx";
  hub_.set(kDetPath, route([&](Route& r) {
             r.body = fake().det;
             r.mid_body = [&] {
               // Once the client is writing its part file, another writer installs the file.
               for (int i = 0; i < 500 && !fs::exists(part_path(path)); ++i) {
                 // Seeing the part file means the client is past its earlier check, so only the
                 // one at installation can catch the new file. The wait ends after 500 rounds of
                 // 10 ms, about 5 seconds, so it cannot hang the hub.
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
               }
               write_file(path, "installed meanwhile");
             };
           }));
  const auto result = ensure_model_asset(dir_, profile_.det, DownloadMode::allow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "refusing to replace model file " + path.string() +
                                            " created while test detection model was downloading");
  EXPECT_EQ(result.error().path(), path);
  EXPECT_EQ(read_file(path), "installed meanwhile");
  EXPECT_FALSE(fs::exists(part_path(path)));
}

TEST_F(ModelCacheTest, UnpinnedAssetsAreRefusedPresentOrMissing) {
  serve_all(hub_);
  ModelAsset asset = profile_.det;
  asset.sha256.reset();
  const fs::path path = dir_ / "test_det.onnx";
  fs::create_directories(dir_);
  const std::string expected =
      "no pinned sha256 for test detection model; refusing to use unverified model file " +
      path.string();

  auto missing = ensure_model_asset(dir_, asset, DownloadMode::allow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), expected);
  // The refusal comes before any request, as a download without a digest could not be verified
  // anyway.
  EXPECT_EQ(hub_.total_hits(), 0);
  EXPECT_FALSE(fs::exists(path));

  // Even the right bytes are refused, because there is no digest to compare them with.
  write_file(path, fake().det);
  auto present = ensure_model_asset(dir_, asset, DownloadMode::allow);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().to_string(), expected);
  EXPECT_EQ(present.error().asset_kind(), AssetErrorKind::ChecksumMismatch);
}

TEST_F(ModelCacheTest, BuiltInUnpinnedProfileCannotBeInstalled) {
  // The detector comes first and has no digest in this profile, so the call stops there with the
  // usual prefix.
  ModelProfile p = *find_model_profile("ppocrv6-small");
  const auto result = ensure_models(dir_, p, kDetRec, DownloadMode::allow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "failed to prepare PP-OCRv6 small detection model: no pinned sha256 for PP-OCRv6 small "
            "detection "
            "model; refusing to use unverified model file " +
                (dir_ / "PP-OCRv6_det_small.onnx").string());
}

TEST_F(ModelCacheTest, CacheFolderThatCannotBeCreated) {
  // A plain file as the parent makes creation fail even for root, whom missing write permission
  // would not stop.
  write_file(root_ / "plain-file", "x");
  const fs::path dir = root_ / "plain-file" / "ocr-models";
  const auto result = ensure_models(dir, profile_, kAll, DownloadMode::allow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "failed to create model cache " + dir.string());
  EXPECT_EQ(result.error().path(), dir);
  ASSERT_NE(result.error().source(), nullptr);
  EXPECT_TRUE(std::holds_alternative<FileSystemError>(*result.error().source()));
}

TEST_F(ModelCacheTest, LockFileThatCannotBeOpened) {
  fs::create_directories(dir_ / kModelCacheLockName);  // a folder where the lock file belongs
  serve_all(hub_);
  const auto result = ensure_models(dir_, profile_, kAll, DownloadMode::allow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "failed to open model cache lock " + (dir_ / kModelCacheLockName).string());
  // The lock is taken before the first request, so a failure to open it means that nothing is
  // downloaded.
  EXPECT_EQ(hub_.total_hits(), 0);
}

// A POSIX record lock belongs to the whole process and would not by itself keep out a second
// thread, so exclusion between threads needs its own check.
TEST_F(ModelCacheTest, LocksExcludeThreadsOfOneProcess) {
  fs::create_directories(dir_);
  auto first = lock_model_cache(dir_);
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto second = lock_model_cache(dir_);
    // A failed ASSERT only leaves this lambda; second_held then stays false and the last check
    // fails too.
    ASSERT_TRUE(second.has_value());
    second_held = true;
  });
  // Gives the other thread time to reach the lock. If it starts late, the check below still
  // passes, so a slow machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(second_held.load());
  first->release();
  other.join();
  EXPECT_TRUE(second_held.load());
}

TEST_F(ModelCacheTest, TwoThreadsDownloadEachFileOnce) {
  // The delay keeps the first download running long enough for the second thread to find files
  // missing too. One hit per path then means that whoever waited for the lock looked again before
  // downloading.
  serve_all(hub_, std::chrono::milliseconds(50));
  std::vector<std::thread> threads;
  // Sized beforehand with one slot per thread, so the threads write without a lock.
  std::vector<std::string> errors(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const auto r = ensure_models(dir_, profile_, kAll, DownloadMode::allow);
      if (!r) errors[i] = r.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  for (const char* path : {kDetPath, kClsPath, kRecPath, kDictPath})
    EXPECT_EQ(hub_.hits(path), 1) << path;
  EXPECT_EQ(read_file(dir_ / "test_det.onnx"), fake().det);
}

// The body of the two-process test: runs only when started by it.
TEST(ModelCacheChild, EnsureModels) {
  // Both variables are absent in an ordinary run of the whole binary, and the test then skips
  // itself.
  const char* dir = std::getenv("GLINTOCR_TEST_CHILD_CACHE");
  const char* hub = std::getenv("GLINTOCR_TEST_CHILD_HUB");
  if (dir == nullptr || hub == nullptr)
    GTEST_SKIP() << "helper for TwoProcessesDownloadEachFileOnce";
  // The hub runs in the parent process. Only its address is passed, and the digests are rebuilt
  // here from the same generated bytes.
  const auto r = ensure_models(dir, test_profile(hub), kAll, DownloadMode::allow);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

TEST_F(ModelCacheTest, TwoProcessesDownloadEachFileOnce) {
  serve_all(hub_, std::chrono::milliseconds(50));
  std::vector<std::string> env_strings;
  // posix_spawn() takes a complete environment, so the current one is copied and the two variables
  // are added.
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("GLINTOCR_TEST_CHILD_CACHE=" + dir_.string());
  env_strings.push_back("GLINTOCR_TEST_CHILD_HUB=" + hub_.base());
  // Pointers are taken only when env_strings is complete: a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // On Linux this link names the running binary, whatever directory or name it was started with.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ModelCacheChild.EnsureModels";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = 0;
    // Both children are started before either is waited for, so that their downloads can overlap.
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  for (const char* path : {kDetPath, kClsPath, kRecPath, kDictPath})
    EXPECT_EQ(hub_.hits(path), 1) << path;
  EXPECT_EQ(read_file(dir_ / "test_rec.onnx"), fake().rec);
}

TEST(Sha256File, KnownVectorAndMissingFile) {
  std::string tmpl = (fs::temp_directory_path() / "glintocr-sha-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  write_file(dir / "abc", "abc");
  // The published SHA-256 test vector for "abc", which ties the result to the standard and not to
  // the helper above.
  EXPECT_EQ(sha256_file(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto missing = sha256_file(dir / "absent");
  ASSERT_FALSE(missing);
  // A missing file has its own kind, so callers can tell it from a file that fails to read.
  EXPECT_EQ(missing.error().asset_kind(), AssetErrorKind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "failed to open model file " + (dir / "absent").string());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace glintocr
