// Card images through korvex-sim scripts: what the file holds, when it is
// read and written, what is refused, and that a bench killed while writing
// it leaves the old image or the new one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "script.hpp"
#include "script_fixture.hpp"
#include "sim.hpp"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

using script_fixture::ran;
using script_fixture::run;

// A path that can't be opened gives an empty vector and no error, so a missing image shows up as a
// failed comparison in the caller.
bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Opening with trunc drops what stood at the path, so a shorter image leaves no tail of a longer
// one. The stream closes on return, which puts the bytes in the file before a run opens it.
void put(const fs::path& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class Image : public ::testing::Test {
protected:
  // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
  // array and not a string literal. Each test gets a directory of its own, which lets the tests
  // count or compare what is left in it.
  void SetUp() override {
    char name[] = "/tmp/korvex-image-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    img = (dir / "card.img").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // A 64 KiB common region at 0x10000 (the file's first 64 KiB are no
  // region's) and 8 KiB of attribute memory.
  std::string card() const {
    // The order matters: regions are refused once the image is named, and the image is refused
    // once the card is inserted. Callers append their steps after the insert.
    return "region common 0x10000 64k 16k 200 0xaa\nregion attr 0 8k 8k 200 0xaa\nimage " + img +
           "\nload\nattach\ninsert\n";
  }

  fs::path dir;
  std::string img;
};

// COMMON is where common memory ends, 0x10000 + 64 KiB, not the size of its region. Attribute byte
// n is therefore at COMMON + n in the file, and the whole file holds 0x22000 bytes.
constexpr size_t COMMON = 0x20000, ATTR = 0x2000;

TEST_F(Image, HoldsCommonThenAttributeMemoryAtTheirCardOffsets) {
  ran first = run(card() + "write 0x10010 cafe\nwrite 0x20 beef attr\n");
  ASSERT_EQ(first.status, 0) << first.err;
  bytes file = slurp(img);
  ASSERT_EQ(file.size(), COMMON + ATTR) << "written at the bench's end";
  // The gap below 0x10000 is expected as 0xff too, like erased memory.
  bytes want(COMMON + ATTR, 0xff);
  want[0x10010] = 0xca, want[0x10011] = 0xfe;
  // Attribute offset 0x20 lands at 0x20000 + 0x20 = 0x20020, and hex data goes out in the order
  // written: be, then ef.
  want[COMMON + 0x20] = 0xbe, want[COMMON + 0x21] = 0xef;
  EXPECT_EQ(file, want);

  // The next run starts from it; a removal writes it at once.
  ran second = run(card() + "read 0x10010 2\nread 0x20 2 attr\nwrite 0x10012 1234\nremove\n" +
                   "dump 0x10010 4\n");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("data cafe\n"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("data beef\n"), std::string::npos) << second.out;
  EXPECT_EQ(slurp(img)[0x10012], 0x12);
  EXPECT_EQ(slurp(img)[0x10013], 0x34);
}

TEST_F(Image, OutputIsTheSameWithAnImageOfAnErasedCard) {
  std::string steps = "write 0x10000 0102\nerase 0x10000\nread 0x10000 4\nvpp\n";
  ran with = run(card() + steps);
  std::string plain = card();
  // Cuts the whole image line: 6 characters of "image ", the path, and the newline, hence size +
  // 7. Both runs then differ in nothing but the image.
  plain.erase(plain.find("image "), img.size() + 7);
  ran without = run(plain + steps);
  EXPECT_EQ(with.status, 0);
  EXPECT_EQ(with.out, without.out);
  // The erase covers the 16 KiB block holding the two written bytes, so the file must end up all
  // 0xff.
  EXPECT_EQ(slurp(img), bytes(COMMON + ATTR, 0xff));
}

TEST_F(Image, MisfitsAndMisplacedCommandsAreRefused) {
  // The 100-byte file is the misfit for the first row. It is all zero, so a write-back of an
  // erased card over it would show in the last check.
  put(img, bytes(100, 0));
  fs::create_directory(dir / "dir.img");
  const struct {
    std::string script, err;
  } rows[] = {
      {"region common 0 64k 16k 200 0xaa\nimage " + img + "\n",
       "korvex-sim: line 2: image: " + img +
           ": 100 bytes do not fit the card described, which holds 65536 (0x10000 common, 0x0 attribute)\n"},
      {"image " + img + "\n", "korvex-sim: line 1: image: no region described: the image holds the card's regions\n"},
      {"region common 0 64k 16k 200 0xaa\nimage " + (dir / "sub.img").string() + "\nregion attr 0 8k 8k 200 0xaa\n",
       "korvex-sim: line 3: region: the card has its image already: describe its regions before it\n"},
      {"region common 0 64k 16k 200 0xaa\nload\nattach\ninsert\nimage " + (dir / "new.img").string() + "\n",
       "korvex-sim: line 5: image: the card was inserted already: name its image before\n"},
      {"region common 0 64k 16k 200 0xaa\nimage " + (dir / "dir.img").string() + "\n",
       "korvex-sim: line 2: image: " + (dir / "dir.img").string() + ": not a regular file\n"},
      {"region common 0 64k 16k 200 0xaa\nimage " + (dir / "no/such.img").string() + "\n",
       "korvex-sim: line 2: image: " + (dir / "no/such.img").string() +
           ": cannot write: No such file or directory\n"},
  };
  for (const auto& r : rows) {
    auto got = run(r.script);
    EXPECT_EQ(got.status, 2) << r.script;
    EXPECT_EQ(got.err, r.err) << r.script;
  }
  EXPECT_EQ(slurp(img), bytes(100, 0)) << "a refused image is left alone";
}

// A write-back that fails is told, at the removal and at the end, and
// leaves what stood at the name alone.
TEST_F(Image, AWriteBackThatFailsIsReported) {
  // Driven through Sim and not a script, because the obstacle has to appear between the insertion
  // and the removal.
  ksim::Sim sim;
  sim.region({false, 0, 0x10000, 0x4000, 200, 0xAA});
  ASSERT_TRUE(sim.image(img)) << sim.error();
  ASSERT_EQ(sim.load(), 0);
  ASSERT_EQ(sim.attach(), true);
  ASSERT_EQ(sim.insert(), 0);
  // This turns the image's own name into a non-empty directory, which a file can't replace. It
  // works only while no file has been created there; otherwise create_directories would throw.
  fs::create_directories(fs::path(img) / "in-the-way");
  EXPECT_EQ(sim.remove(), std::nullopt);
  EXPECT_EQ(sim.error(), "image: " + img + ": cannot write: Is a directory");
  // The failure at removal isn't forgotten: the end reports it again with the same message.
  EXPECT_FALSE(sim.end());
  EXPECT_EQ(sim.error(), "image: " + img + ": cannot write: Is a directory");
  EXPECT_TRUE(fs::is_directory(fs::path(img) / "in-the-way"));
  // The one entry expected is the directory standing at the image's name.
  size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++left;
  EXPECT_EQ(left, 1u) << "no temporary file left behind";
}

// SIGKILL at random moments of runs that load an image, erase part of the
// card and write it back: the image is always the old one or the new one.
TEST_F(Image, ABenchKilledWhileWritingLeavesTheOldImageOrTheNew) {
  constexpr size_t SIZE = 16 << 20, ERASED = 4 << 20;
  // The old image is all zero and the erase gives 0xff, so a file mixing the two within the first
  // 4 MiB, or one of another length, equals neither.
  bytes old_image(SIZE, 0x00);
  bytes new_image = old_image;
  std::fill(new_image.begin(), new_image.begin() + ERASED, 0xff);
  std::string script = "region common 0 16m 1m 200 0xaa\nimage " + img + "\nload\nattach\ninsert\n";
  // The step of 1 MiB is the region's block size, so four erases cover the 4 MiB of ERASED.
  for (uint32_t at = 0; at < ERASED; at += 1 << 20) script += "erase " + std::to_string(at) + "\n";

  // The child leaves through _exit, so it neither runs the test program's exit handlers nor
  // flushes the stdio buffers it inherited. Its exit status is the script's.
  auto start = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::istringstream in(script);
      std::ostringstream out, err;
      ::_exit(ksim::run_script(in, out, err));
    }
    return pid;
  };
  put(img, old_image);
  // One undisturbed run is timed to place the kills. It also proves that the script really
  // produces new_image, without which the check in the loop would mean little.
  auto t0 = std::chrono::steady_clock::now();
  pid_t whole = start();
  int status = 0;
  ASSERT_EQ(::waitpid(whole, &status, 0), whole);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(slurp(img), new_image);

  // The seed fixes the sequence of draws, but not where a kill lands, since span and scheduling
  // vary.
  std::mt19937 rng(18);
  int old_seen = 0, new_seen = 0, torn_writes = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    put(img, old_image);
    // The delay runs from a third of span to 1.2 times span: for a run of 300 ms, from 100 to 360
    // ms. Some children may thus finish before the kill.
    pid_t pid = start();
    // Mostly late in the run, where the write-back is.
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(span.count() / 3, span.count() * 6 / 5)(rng)));
    ::kill(pid, SIGKILL);
    // Until it is waited for, a finished child keeps its pid, so the kill can't hit another
    // process. The wait also ensures that nobody is still writing when the image is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    bytes now = slurp(img);
    bool is_old = now == old_image, is_new = now == new_image;
    EXPECT_TRUE(is_old || is_new) << "a torn image of " << now.size() << " bytes";
    old_seen += is_old;
    new_seen += is_new;
    // Leftovers are removed so that the next round counts only its own.
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path() != img) {  // the temporary file of a write cut short
        ++torn_writes;
        fs::remove(entry.path());
      }
  }
  // These counts are recorded and not checked, because they depend on the timing of the machine.
  RecordProperty("old_images", old_seen);
  RecordProperty("new_images", new_seen);
  RecordProperty("killed_while_writing", torn_writes);
}

}  // namespace
