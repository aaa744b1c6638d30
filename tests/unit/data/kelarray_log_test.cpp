// The array dump to the log and the reader's trace lines.
#include "../logging/LogTestSupport.h"

#include <algorithm>

#include "data/KELArray.h"

namespace {

class KelArrayLog : public logtest::LoggerTest {};

TEST_F(KelArrayLog, DumpsTheWrittenArrayLineByLine) {
    CKELArray a(1, CKELArrayHeader::TYPE_TABLE);
    a.GetHeader().SetAllCounts(2);
    a.GetValues() = {1.5, -2};
    // With no log file configured the dump returns false even at NOTICE; once
    // ConfigureFile("NOTICE") sets the threshold, a DEBUG dump is still refused and only the
    // NOTICE dump writes, so the file holds exactly one dump.
    EXPECT_FALSE(LogKELArray(QX::Logger::PRIO_DEBUG, a));  // logger off
    ASSERT_TRUE(ConfigureFile("NOTICE"));
    EXPECT_FALSE(LogKELArray(QX::Logger::PRIO_DEBUG, a));
    EXPECT_TRUE(LogKELArray(QX::Logger::PRIO_NOTICE, a));
    // The expected lines are a tag line naming the function, then the same header the stream
    // writer produces for a one-column table of two values, then one value per line.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"QXLogger::logKELArray()", "# VERSION = 1", "# TYPE = 1",
                                                    "# SEPARATOR = 9", "# DIM = 1", "# NDATA = 2", "#",
                                                    "# NAME0 = ", "#", "# END_HEADER", "1.5", "-2"}));
}

TEST_F(KelArrayLog, ReaderTracesOutcomeAtDebug) {
    ASSERT_TRUE(ConfigureFile("DEBUG"));
    // NDATA = 2 with only one value makes the read fail short, so the DEBUG trace must show a
    // missing VERSION defaulting to 1, the passed header check, the short-read counts (1 of 2) and
    // the error text set on the array.
    CKELArray a("# TYPE = 1\n# DIM = 1\n# NDATA = 2\n# END_HEADER\n1\n");
    const std::vector<std::string> lines = LogLines();
    for (const char* want : {"operator>>(CKELArray)", "operator>>(): reading CKELArrayHeader from istream:",
                             "\"VERSION\" not found in header, version = 1", "CKELArrayHeader::CheckHeader() OK",
                             "operator>>() reading data failed: array.m_nDataRead = 1, datasize = 2",
                             "CKELArray::SetErrorMsg(\"number of values read out smaller than expected from header\")"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
}

} // namespace
