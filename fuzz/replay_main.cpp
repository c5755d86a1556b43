// Stand-in for libFuzzer in the ordinary builds: runs a target over every file of its
// corpus, then over a fixed number of inputs made from a fixed seed (random bytes,
// corpus files mutated and spliced), so CTest repeats the same cases on every run.
//
//   replay [-runs=N] PATH...   PATH: a corpus directory or a single input file
//
// KESTRO_FUZZ_SAVE=FILE writes each made input to FILE before running it, so the one
// that failed can be replayed (and fed to the libFuzzer build) afterwards.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Made inputs per run: enough to reach past the corpus, few enough for a few seconds
// under AddressSanitizer. The time limit only guards slow machines: it ends the run
// early (a prefix of the same sequence), it never changes what is made.
constexpr std::size_t kDefaultRuns = 3000;
constexpr auto kTimeLimit = std::chrono::seconds(4);
constexpr std::size_t kMaxMadeSize = 1024;

using Input = std::string;

bool read_file(const std::filesystem::path& p, Input& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

void run_one(const Input& in) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
}

class Maker {
 public:
  explicit Maker(const std::vector<Input>& corpus) : corpus_(corpus) {}

  Input next() {
    if (corpus_.empty() || pick(4) == 0) return random_bytes(pick(kMaxMadeSize / 4));
    Input in = corpus_[pick(corpus_.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t i = 0; i < edits; ++i) mutate(in);
    if (in.size() > kMaxMadeSize) in.resize(kMaxMadeSize);
    return in;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  char interesting_byte() {
    static constexpr char kBytes[] =
        "\0\t\n\r\x1b\x7f\x80\xbf\xc0\xe2\xed\xf0\xf4\xff /#@\"\\:-+=,[]";
    return kBytes[pick(sizeof kBytes - 1)];
  }

  Input random_bytes(std::size_t n) {
    Input s(n, '\0');
    for (auto& c : s) c = pick(3) == 0 ? interesting_byte() : static_cast<char>(rng_());
    return s;
  }

  void mutate(Input& in) {
    const std::size_t at = pick(in.size() + 1);
    switch (pick(6)) {
      case 0:  // flip a bit
        if (!in.empty()) in[at % in.size()] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // insert bytes
        in.insert(at, random_bytes(1 + pick(8)));
        break;
      case 2:  // erase a run
        if (at < in.size()) in.erase(at, 1 + pick(16));
        break;
      case 3: {  // splice in a piece of another corpus file
        const Input& other = corpus_[pick(corpus_.size())];
        const std::size_t from = pick(other.size() + 1);
        in.insert(at, other.substr(from, pick(64)));
        break;
      }
      case 4:  // repeat a piece
        if (at < in.size()) {
          const Input piece = in.substr(at, 1 + pick(16));
          for (std::size_t k = pick(8); k > 0; --k) in.insert(at, piece);
        }
        break;
      default:  // cut the tail
        in.resize(at);
        break;
    }
  }

  const std::vector<Input>& corpus_;
  std::mt19937_64 rng_{0x6b657374726fULL};  // fixed: every run makes the same inputs
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = kDefaultRuns;
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtoull(argv[i] + 6, nullptr, 10);
      continue;
    }
    const std::filesystem::path p(arg);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      Input in;
      if (!read_file(f, in)) {
        std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
        return 2;
      }
      corpus.push_back(std::move(in));
    }
  }

  for (const auto& in : corpus) run_one(in);

  const char* save = std::getenv("KESTRO_FUZZ_SAVE");
  Maker maker(corpus);
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::size_t made = 0;
  for (; made < runs && std::chrono::steady_clock::now() < deadline; ++made) {
    const Input in = maker.next();
    if (save) std::ofstream(save, std::ios::binary | std::ios::trunc) << in;
    run_one(in);
  }
  std::printf("replay: %zu corpus files, %zu made inputs, no failure\n", corpus.size(), made);
  return 0;
}
