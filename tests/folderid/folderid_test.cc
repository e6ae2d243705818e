/*
 * Pins down how folder keys are made and what is derived from them: fresh IDs, a public form with
 * a short tag, and a proof tied to a key, a sender and a receiver. Fixed expected strings guard
 * the derivations, so a change in their output fails here even if the code agrees with itself. The
 * validation test starts from a proof made by folderProof and alters one input at a time. No state
 * is shared between tests beyond the constant key and the two peer IDs.
 */
#include "folderid/folderid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace velkaris::folderid {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kA = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
const std::string kB = "12D3KooWHnZ5kThkwqTYYKq9jUEEgMJvMHtYQ7nPuGsmLcv89YvW";

TEST(GenerateFolderID, LowercaseHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    // The result can be empty, so it is asserted before it is dereferenced.
    auto id = generateFolderID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    // insert reports false for a value already in the set, which is how a repeat among the 64 IDs
    // shows up.
    EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
  }
}

// Expected values computed independently (python3 hashlib/hmac, openssl dgst).
TEST(Public, KnownValues) {
  struct Case {
    const char* name;
    std::string key, want;
  };
  const Case cases[] = {
      {"generated form", kKey, "cb1ba84e70d08c11eb10878e0c64f0ee"},
      {"upper case is another key", "0123456789ABCDEF0123456789ABCDEF",
       "00b7fa9ef71d909e8d40fb0b00f0db5f"},
      {"typed text", "mein ordner", "80af65b2fa947ee8c1b25c4d6575fa58"},
      {"empty", "", "bb9c0a44fff4e71bde1f4e6b22fe6281"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Public(c.key), c.want);
    // The tag is the first 8 characters of the public form: for kKey, "cb1ba84e".
    EXPECT_EQ(Tag(c.key), c.want.substr(0, 8));
  }
}

TEST(FolderProof, KnownValues) {
  struct Case {
    const char* name;
    std::string key, sender, receiver, want;
  };
  // The first two rows differ just in the order of the peers, so a derivation that ignored
  // direction would fail one of them.
  const Case cases[] = {
      {"a to b", kKey, kA, kB, "b8ac31d1b099ad2e793ae8b4ed2f51c8"},
      {"b to a", kKey, kB, kA, "83c9e9feaf6a16be23156675ad630661"},
      {"key text, not folded", "0123456789ABCDEF0123456789ABCDEF", kA, kB,
       "eca5e18940ff74f57f582ec6f5375145"},
      {"typed key", "mein ordner", kA, kB, "bb78f7b274427fbd1d3ed0a7719c5196"},
      {"empty key", "", kA, kB, "3dd9c270fc5d7b94fb108658044b4f37"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folderProof(c.key, c.sender, c.receiver), c.want);
  }
}

TEST(ValidProof, AcceptsOnlyTheExactProof) {
  const std::string good = folderProof(kKey, kA, kB);
  std::string lastChanged = good;
  // Picks a digit that is sure to differ: a final '0' becomes '1', anything else becomes '0'. The
  // length stays 32 and the text stays hex, so only the value can cause the refusal.
  lastChanged.back() = lastChanged.back() == '0' ? '1' : '0';
  std::string upper = good;
  // The cast matters because toupper is undefined for negative char values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string key, sender, receiver, presented;
    bool want;
  };
  // Besides the altered inputs, the rows try a proof one character short, one too long and none at
  // all; each must give a plain false.
  const Case cases[] = {
      {"exact", kKey, kA, kB, good, true},
      {"direction swapped", kKey, kB, kA, good, false},
      {"other receiver", kKey, kA, kA, good, false},
      {"key differing in case", "0123456789ABCDEF0123456789ABCDEF", kA, kB, good, false},
      {"31 characters", kKey, kA, kB, good.substr(0, 31), false},
      {"33 characters", kKey, kA, kB, good + "0", false},
      {"last character differs", kKey, kA, kB, lastChanged, false},
      {"upper-case hex", kKey, kA, kB, upper, false},
      {"empty", kKey, kA, kB, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validProof(c.key, c.sender, c.receiver, c.presented), c.want);
  }
}

}  // namespace
}  // namespace velkaris::folderid
