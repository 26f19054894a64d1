// The pending storage commitments kept on disk: what a restart reads back, the sealed form
// that keeps the requester's UIDs out of the files, damaged files, and the retry delays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CommitmentSender.h"
#include "StorageCommitment.h"
#include "scratch_files.h"

namespace {

// The transaction UID is also the start of both instance UIDs, so one search for it in a file's
// bytes covers all three. One item carries failure 0 and the other 0x0119, so a store that lost
// the failure value would show up in the second item.
commitment::Request sample() {
    commitment::Request r;
    r.transactionUID = "1.2.826.0.1.99.7";
    r.requester = "CT SCANNER 1";
    r.address = "127.0.0.1";
    r.received = 1700000000;
    r.attempts = 2;
    r.nextAttempt = 1700000020;
    r.items = {{"1.2.840.10008.5.1.4.1.1.2", "1.2.826.0.1.99.7.1", 0},
               {"1.2.840.10008.5.1.4.1.1.4", "1.2.826.0.1.99.7.2", 0x0119}};
    return r;
}

TEST(CommitmentStore, KeptRequestsReadBackWholeWithAndWithoutKey) {
    // The empty key is the plain case and the 32-character key the sealed one; the same round trip
    // must hold for both.
    for (const std::string& key :
         {std::string(), std::string("0123456789abcdef0123456789abcdef")}) {
        TempDir dir;
        const std::string where = (dir.path / "Commitments").string();
        commitment::PendingStore store(where, key);
        commitment::Request kept = sample();
        // An empty string means success. The call takes a pointer because it also fills in
        // kept.file, the path every later check in this loop relies on.
        ASSERT_EQ(store.save(&kept), "");
        EXPECT_EQ(::access(kept.file.c_str(), F_OK), 0);
        struct stat info {};
        ASSERT_EQ(::stat(kept.file.c_str(), &info), 0);
        // The mask drops the file type bits that stat reports in the same field, leaving the
        // permissions: the owner alone may read and write.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(where.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        const std::string bytes = readFile(kept.file);
        // Sealed, neither the transaction nor an instance UID is in the file as it is.
        EXPECT_EQ(bytes.find("1.2.826.0.1.99.7") == std::string::npos, !key.empty()) << bytes;

        std::vector<std::string> unreadable;
        std::vector<commitment::Request> back = store.load(&unreadable);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(unreadable.empty());
        EXPECT_EQ(back[0].transactionUID, kept.transactionUID);
        EXPECT_EQ(back[0].requester, kept.requester);
        EXPECT_EQ(back[0].address, kept.address);
        EXPECT_EQ(back[0].received, kept.received);
        EXPECT_EQ(back[0].attempts, kept.attempts);
        EXPECT_EQ(back[0].nextAttempt, kept.nextAttempt);
        ASSERT_EQ(back[0].items.size(), 2u);
        EXPECT_EQ(back[0].items[1].instanceUID, "1.2.826.0.1.99.7.2");
        EXPECT_EQ(back[0].items[1].failure, 0x0119);
        EXPECT_EQ(back[0].file, kept.file);

        // The copy that came from load is enough to remove the file, since its path equals the
        // saved one. The nullptr shows that the list of unreadable files is optional.
        store.remove(back[0]);
        EXPECT_TRUE(store.load(nullptr).empty());
    }
}

TEST(CommitmentStore, DamagedOrForeignFilesAreNamedNotSent) {
    TempDir dir;
    const std::string key(32, 'k');
    commitment::PendingStore store(dir.path.string(), key);
    commitment::Request kept = sample();
    ASSERT_EQ(store.save(&kept), "");
    std::string bytes = readFile(kept.file);
    // The marker is 13 characters long, so an offset of 20 lands on the eighth character after it,
    // well inside the sealed text and not on the marker itself.
    const auto sealed = bytes.find("transaction=~") + 20;
    // A '0' becomes '1' and anything else becomes '0', so the byte differs from before whatever it
    // held.
    bytes[sealed] = bytes[sealed] == '0' ? '1' : '0';  // one sealed digit changed
    writeFile(kept.file, bytes);
    writeFile(dir.path / "empty.pending", "");
    // Made under another key: cannot be unsealed.
    commitment::Request other = sample();
    other.received += 1;  // a file of its own
    ASSERT_EQ(commitment::PendingStore(dir.path.string(), std::string(32, 'x')).save(&other), "");

    std::vector<std::string> unreadable;
    EXPECT_TRUE(store.load(&unreadable).empty());
    // The three are the altered file, the empty one and the one sealed under the other key. None
    // of them may come back as a request, not even in part.
    EXPECT_EQ(unreadable.size(), 3u);
}

TEST(CommitmentSender, RetryDelaysGrowAndStayBounded) {
    // The delay is 5 doubled for each attempt after the first: attempt 10 gives 5 * 512 = 2560,
    // attempt 11 would give 5120 and is cut to 3600. Attempt 50 checks that a count far past the
    // limit, where the doubling no longer fits 32 bits, still gives the limit.
    const std::pair<int, long long> cases[] = {{1, 5},     {2, 10},    {3, 20},
                                               {10, 2560}, {11, 3600}, {50, 3600}};
    for (const auto& c : cases)
        EXPECT_EQ(commitment::Sender::retryDelay(c.first), c.second) << c.first;
}

}  // namespace
