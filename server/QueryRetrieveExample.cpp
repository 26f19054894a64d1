/*
 * Provides a query/retrieve source with fixed answers: a query gets four made-up patients and a
 * retrieve gets one MR and one CT object, whatever the identifier asks for. Both methods append to
 * the caller's list and report success.
 */
#include <cstdio>

#include "QueryRetrieveSource.h"

namespace {

constexpr uint32_t TAG_RETRIEVEAETITLE = 0x00080054;
constexpr uint32_t TAG_PATIENTNAME = 0x00100010;
constexpr uint32_t TAG_PATIENTBIRTHDATE = 0x00100030;
constexpr int kExampleMatches = 4;
constexpr const char* kExampleFile = "mr1.1";

class ExampleAnswers : public QueryRetrieveSource {
  public:
    bool findMatches(const QueryRequest& query, std::vector<QueryMatch>* matches) override {
        for (int n = 1; n <= kExampleMatches; ++n) {
            char name[16];
            char birthDate[16];
            std::snprintf(name, sizeof name, "Name:%x", static_cast<unsigned>(n));
            // One digit is enough while n stays below 10: n from 1 to 4 gives 19931201 to
            // 19931204, eight characters as a DA value needs.
            std::snprintf(birthDate, sizeof birthDate, "1993120%1d", n);
            matches->push_back({{TAG_PATIENTNAME, DCM_PN, name},
                                {TAG_PATIENTBIRTHDATE, DCM_DA, birthDate},
                                {TAG_RETRIEVEAETITLE, DCM_AE, query.calledAETitle}});
        }
        return true;
    }

    bool retrieveEntries(const QueryRequest&, std::vector<RetrieveEntry>* entries) override {
        // Both entries name the same file and differ in kind, storage class and instance UID.
        for (const auto& kind : {std::make_pair("MR", "1.2.840.10008.5.1.4.1.1.4"),
                                 std::make_pair("CT", "1.2.840.10008.5.1.4.1.1.2")})
            entries->push_back({kind.first, kind.second, std::string("1.2.840.") + kind.first,
                                kExampleFile, "", "", ""});
        return true;
    }
};

}  // namespace

std::unique_ptr<QueryRetrieveSource> makeExampleAnswers() {
    return std::make_unique<ExampleAnswers>();
}
