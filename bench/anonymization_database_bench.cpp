// The anonymisation database is rewritten whole (and read back) after every anonymised
// object: how long one save and one load take as the table grows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AnonymizationDatabase.h"

int main() {
    char pattern[] = "/tmp/keldrin_anonbench_XXXXXX";
    const char* directory = ::mkdtemp(pattern);
    if (directory == nullptr) return 1;
    const std::string path = std::string(directory) + "/xyzzy.kdb";
    AnonymizationDatabase db(path, nullptr);
    db.startUp();
    std::printf("%10s %12s %10s %10s\n", "studies", "file bytes", "save ms", "load ms");
    for (int studies : {100, 1000, 10000, 50000}) {
        // Cells of typical length: identifiers, names, dates, replacement texts.
        while (db.rows().size() < static_cast<size_t>(studies) + 1) {
            const size_t row = db.appendRow();
            for (int c = 1; c < AnonymizationDatabase::kColumns; ++c)
                db.rows()[row][c] = std::string(c % 2 ? 10 : 15, 'x');
        }
        using Clock = std::chrono::steady_clock;
        const int rounds = 5;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) db.save();
        const auto saved = Clock::now();
        for (int i = 0; i < rounds; ++i) db.load();
        const auto loaded = Clock::now();
        const auto ms = [rounds](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count() / rounds;
        };
        std::printf("%10d %12zu %10.2f %10.2f\n", studies,
                    AnonymizationDatabase::encode(db.rows(), db.currentIdentifier()).size(),
                    ms(saved - start), ms(loaded - saved));
    }
    ::unlink(path.c_str());
    ::rmdir(directory);
    return 0;
}
