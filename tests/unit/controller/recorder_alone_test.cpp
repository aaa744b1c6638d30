// The data recorder on its own: a command layer over the in-memory link, lock B and an error
// slot are all it is given; no controller object exists here. Each step does its part of a
// query and leaves the frame (locks, error check) to whoever drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "commands/QxKel2Functions.h"
#include "common/ErrorCodes.h"
#include "controller/DataRecorder.h"
#include "support/FakeInterface.h"
#include "support/WaitFor.h"

namespace {

using qx::recorder::AsyncQuery;

class RecorderAlone : public ::testing::Test {
protected:
    RecorderAlone()
        : fake(std::make_shared<FakeInterface>(2000)), functions(std::make_shared<CQxKel2Functions>(fake)),
          lockB(std::make_shared<std::recursive_mutex>()), recorder(functions, lockB, lastError) {
        fake->TrimEndOfMsg(true);
    }

    std::shared_ptr<FakeInterface> fake;
    std::shared_ptr<CQxKel2Functions> functions;
    std::shared_ptr<std::recursive_mutex> lockB;
    std::atomic<int> lastError{0};
    CDataRecorder recorder;
};

TEST_F(RecorderAlone, ReadsATableIntoTheCallersValues) {
    fake->Script({{"DRR? 1 3 2", "# TYPE = 1 \n# NDATA = 3 \n# DIM = 1 \n# END_HEADER \n1.5 \n2 \n-3\n"}});
    double values[3] = {};
    ASSERT_TRUE(recorder.ReadTable("DRR?", 2, 1, 3, values));
    EXPECT_EQ(values[0], 1.5);
    EXPECT_EQ(values[1], 2);
    EXPECT_EQ(values[2], -3);
    EXPECT_EQ(lastError.load(), 0);   // a synchronous step reports through the command layer only
}

TEST_F(RecorderAlone, AsynchronousStepsFromRequestToTheLastValue) {
    fake->Script({{"DRR? 1 2 4", "# NDATA = 2 \n# DIM = 2 \n# END_HEADER \n1 2 \n3 4\n"}});
    const int ids[1] = {4};
    double* buffer = nullptr;
    char header[256];
    ASSERT_TRUE(recorder.AsyncArgumentsUsable(AsyncQuery::DRR, ids, nullptr, 1, &buffer, header, sizeof header));
    CDataRecorder::AsyncRequest request = recorder.Begin(AsyncQuery::DRR);
    ASSERT_TRUE(request);
    {
        std::lock_guard<std::recursive_mutex> b(*lockB);
        ASSERT_EQ(recorder.RequestHeader(request, ids, nullptr, 1, 1, 2), CDataRecorder::HeaderResult::Read);
    }
    ASSERT_TRUE(recorder.StartReader(request, 2, &buffer, header, sizeof header));
    ASSERT_NE(buffer, nullptr);
    EXPECT_NE(std::string(header).find("END_HEADER"), std::string::npos);
    ASSERT_TRUE(kelsim_test::WaitFor([&] { return recorder.GetAsyncBufferIndex() == 4; }, 10000));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(lastError.load(), 0);
}

// A header that cannot size the buffer is an unexpected answer in the error slot; what is left
// of the answer is the caller's error check's to read past.
TEST_F(RecorderAlone, UnusableHeaderIsReportedForTheCallersErrorCheck) {
    fake->Script({{"GWD? 1", "# NDATA = many \n# END_HEADER \n1\n"}});
    const int ids[1] = {1};
    CDataRecorder::AsyncRequest request = recorder.Begin(AsyncQuery::GWD);
    ASSERT_TRUE(request);
    std::lock_guard<std::recursive_mutex> b(*lockB);
    EXPECT_EQ(recorder.RequestHeader(request, ids, nullptr, 1, -1, -1), CDataRecorder::HeaderResult::BadHeader);
    EXPECT_EQ(lastError.load(), qx::QX_UNEXPECTED_RESPONSE);
    EXPECT_EQ(recorder.GetAsyncBufferIndex(), -1);   // no reader, no buffer
}

} // namespace
