/*
 * Pins down how files are cut into hashed blocks: first the block size chosen from a file's
 * length, then the hash of a single block, then whole files through Manager::SplitFile. Files are
 * written to a temporary directory, split, and compared with fixed hashes, so a change in block
 * size, offset or hash input shows up as a mismatch. The later tests cover a 1 GiB file, one
 * Manager used by several threads, and paths that are not regular files.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "block/block.h"
#include "testutil/testutil.h"

namespace velkaris::block {
namespace {

constexpr std::int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Pseudo-random bytes without repeats at block distance, so a block hashed at the
// wrong offset cannot match. The expected hashes below come from the same
// generator written in Python and hashed with hashlib.
std::string pattern(size_t n) {
  // Every call restarts from the same seed, so a shorter result is a prefix of a longer one. That
  // is why the 3 MiB + 123 and 4 MiB files below can share the hashes of their first three blocks.
  std::string out(n, '\0');
  std::uint32_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The first step gives
    // 1015568748, whose top byte is 60.
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly; the lowest
    // byte has a cycle of only 256 steps.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}


TEST(ComputeBlockSize, Boundaries) {
  struct Case {
    std::int64_t fileSize, want;
  };
  // Each limit is tested with the limit itself and one byte less, since it belongs to the larger
  // block size: 262143 bytes still get 128 KiB, 262144 get 256 KiB. The last case shows that
  // blocks stop growing at 16 MiB.
  const Case cases[] = {
      {0, 128 * KiB},          {262143, 128 * KiB},       {262144, 256 * KiB},
      {MiB - 1, 256 * KiB},    {MiB, MiB},                {64 * MiB - 1, MiB},
      {64 * MiB, 4 * MiB},     {256 * MiB - 1, 4 * MiB},  {256 * MiB, 8 * MiB},
      {GiB - 1, 8 * MiB},      {GiB, 16 * MiB},           {1000 * GiB, 16 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileSize);
    EXPECT_EQ(ComputeBlockSize(c.fileSize), c.want);
  }
}

TEST(HashBlock, Sha256InLowercaseHex) {
  EXPECT_EQ(HashBlock(std::string_view()), kEmptyHash);
  EXPECT_EQ(HashBlock(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct WantBlock {
  std::int64_t offset, size;
  std::string hash;
};

TEST(SplitFile, BlocksAndFileHash) {
  const std::string hA = "8ffdf7e6cfde155ab118e1f70435db9efd0e96745e674854895edd173fc591ca";
  const std::string hB = "c82c461eb61f1eb972fd5b30837ab557a1a3c19821ef8d37bc6bdccb5e420edc";
  const std::string hC = "b5d3c7383fb8083cc9aa77b81bdf4bb84543a28eb740cf267e857082e76b437d";
  struct Case {
    const char* name;
    size_t size;
    std::int64_t blockSize;
    std::vector<WantBlock> blocks;
    std::string fileHash;
  };
  // An empty file has no blocks but still has a file hash. The file hash covers the content, not
  // the list of block hashes, so a file of a single block has the same value in both places.
  // 262143 bytes at 128 KiB give blocks of 131072 and 131071 bytes.
  const Case cases[] = {
      {"empty", 0, 128 * KiB, {}, kEmptyHash},
      {"just under 256 KiB",
       262143,
       128 * KiB,
       {{0, 131072, "e14b9659d823f0a32f7e8cdaa2f563b297b455ada62b4ef2c4e514c91cc3502b"},
        {131072, 131071, "22723f81ad53aae4caeb43798c6e6d33bc8f3a18554c387790939a893797a49b"}},
       "180de0ee77d604dfeeb64bdddbafa0be5a5bd30d2f4def23a2bf15fcf69516aa"},
      {"exactly 256 KiB",
       262144,
       256 * KiB,
       {{0, 262144, "63f2b519d34af59c7d76f7be9b75687a415316f787f5930286084e2a35e9b164"}},
       "63f2b519d34af59c7d76f7be9b75687a415316f787f5930286084e2a35e9b164"},
      {"short last block",
       3 * MiB + 123,
       MiB,
       {{0, MiB, hA},
        {MiB, MiB, hB},
        {2 * MiB, MiB, hC},
        {3 * MiB, 123, "e50132235afa717fce16f99fc0e8301ed48e29eb3a30a1818fd9c76b6a269ee2"}},
       "a2220e439892107c8f6cb885780ed2fc205899f619bbf65767d2cf0a2b2187c7"},
      {"whole blocks only",
       4 * MiB,
       MiB,
       {{0, MiB, hA},
        {MiB, MiB, hB},
        {2 * MiB, MiB, hC},
        {3 * MiB, MiB, "60650cf28e6944b7c9eed57807449c0a6ecfcb24532b8b3a98d919fe20fcec03"}},
       "33c3342bacc8ffa626e4f30007ebc2fb92320a363dcd8551e634d648fe6b4926"},
  };
  testutil::TempDir dir;
  // The argument does not fix the block size: the small files here expect 128 KiB, and the 1 GiB
  // file below expects 16 MiB from the same value.
  Manager m(MiB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir / c.name).string();
    testutil::WriteFile(path, pattern(c.size));
    auto fb = m.SplitFile(path);
    ASSERT_TRUE(fb.has_value()) << fb.error().Text();
    EXPECT_EQ(fb->Path, path);
    EXPECT_EQ(fb->Size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(fb->Hashed, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(fb->BlockSize, c.blockSize);
    EXPECT_EQ(fb->FileHash, c.fileHash);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(fb->Blocks.size(), c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fb->Blocks[i].Index, static_cast<int>(i));
      EXPECT_EQ(fb->Blocks[i].Offset, c.blocks[i].offset);
      EXPECT_EQ(fb->Blocks[i].Size, c.blocks[i].size);
      EXPECT_EQ(fb->Blocks[i].Hash, c.blocks[i].hash);
    }
  }
}

TEST(SplitFile, OneGibibyteGetsSixtyFourBlocksOfSixteenMebibytes) {
  testutil::TempDir dir;
  const auto path = (dir / "zeros").string();
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, GiB), 0);  // sparse: reads as zeros
  ::close(fd);
  auto fb = Manager(MiB).SplitFile(path);
  ASSERT_TRUE(fb.has_value()) << fb.error().Text();
  EXPECT_EQ(fb->BlockSize, 16 * MiB);
  ASSERT_EQ(fb->Blocks.size(), 64u);
  // All blocks hold the same zeros and so share one hash; only index and offset tell them apart.
  // The last one, index 63, starts at 1008 MiB.
  for (const auto& b : fb->Blocks) {
    EXPECT_EQ(b.Offset, b.Index * 16 * MiB);
    EXPECT_EQ(b.Size, 16 * MiB);
    EXPECT_EQ(b.Hash, "080acf35a507ac9849cfcba47dc2ad83e01b75663a516279c8b9d243b719643e");
  }
  EXPECT_EQ(fb->FileHash, "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14");
}

TEST(SplitFile, ManyAtOnceAgree) {
  testutil::TempDir dir;
  const auto path = (dir / "f").string();
  testutil::WriteFile(path, pattern(3 * MiB + 123));
  Manager m(MiB);
  // Starting from failures makes a thread that stored nothing visible. The vector keeps its size
  // while the threads run, so the references they hold stay valid.
  std::vector<base::Result<FileBlocks>> results(6, base::Fail("not run"));
  {
    // Leaving this scope joins the threads, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = m.SplitFile(path); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->FileHash, "a2220e439892107c8f6cb885780ed2fc205899f619bbf65767d2cf0a2b2187c7");
    EXPECT_EQ(r->Blocks, results[0]->Blocks);
  }
}

TEST(SplitFile, Errors) {
  testutil::TempDir dir;
  Manager m(MiB);
  auto missing = m.SplitFile((dir / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "stat file: no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::Kind::NotFound));

  auto directory = m.SplitFile(dir.Str());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "cannot split directory: " + dir.Str());

  // A pipe put where a file was fails instead of blocking the caller.
  const auto fifo = (dir / "fifo").string();
  // Nobody opens the other end, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto piped = m.SplitFile(fifo);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().Text(), "cannot split non-regular file: " + fifo);
}

}  // namespace
}  // namespace velkaris::block
