// The event-stream writer's exact bytes and headers.

#include <gtest/gtest.h>

#include "handlers/recorder.h"
#include "sse/writer.h"

namespace {

using handlerstest::Recorder;

// Recorder keeps the status, the headers as sent, and the body length at each flush. NewWriter
// sends a 200 and flushes before any event, so the single flush is at length 0.
TEST(SSEWriter, HeadersAreSentBeforeAnyEvent) {
  Recorder w;
  w.Header().Set("Content-Type", "application/json");
  auto sw = sse::NewWriter(w);
  ASSERT_TRUE(sw);
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.Flushes, (std::vector<size_t>{0}));
  // The Content-Type set beforehand is replaced, not joined, by text/event-stream.
  EXPECT_EQ(w.SentHeaders.Values("Content-Type"), (std::vector<std::string>{"text/event-stream"}));
  EXPECT_EQ(w.SentHeaders.Value("Cache-Control"), "no-cache");
  EXPECT_EQ(w.SentHeaders.Value("Connection"), "keep-alive");
  EXPECT_EQ(w.SentHeaders.Value("X-Accel-Buffering"), "no");
}

TEST(SSEWriter, EventsAndCommentsAreFramedAndFlushedOneByOne) {
  Recorder w;
  auto sw = sse::NewWriter(w);
  ASSERT_TRUE(sw->SendEvent("done", core::JSON{{"a", 1}}));
  ASSERT_TRUE(sw->SendEvent("empty", core::JSON::object()));
  sw->SendComment("keep-alive");
  ASSERT_TRUE(sw->SendEvent("text", core::JSON{{"t", "line1\nline2 <b>"}}));
  EXPECT_EQ(w.Body,
            "event: done\ndata: {\"a\":1}\n\n"
            "event: empty\ndata: {}\n\n"
            ": keep-alive\n\n"
            "event: text\ndata: {\"t\":\"line1\\nline2 \\u003cb\\u003e\"}\n\n");
  // Five flushes: one for the headers, then one after each of the three events and the comment.
  EXPECT_EQ(w.Flushes.size(), 5u);
  // The second flush comes right after the first frame, so its recorded length is that frame's
  // length.
  EXPECT_EQ(w.Flushes[1], std::string("event: done\ndata: {\"a\":1}\n\n").size());
}

TEST(SSEWriter, OrderedRecordsKeepTheirKeyOrder) {
  Recorder w;
  auto sw = sse::NewWriter(w);
  // OrderedJSON keeps insertion order, so z is written before a.
  ASSERT_TRUE(sw->SendEvent("e", core::OrderedJSON{{"z", 1}, {"a", 2}}));
  EXPECT_EQ(w.Body, "event: e\ndata: {\"z\":1,\"a\":2}\n\n");
}

TEST(SSEWriter, NoWriterWhenTheResponseCannotFlush) {
  // Built with false, the recorder cannot flush, and NewWriter returns null without writing a
  // status.
  Recorder w(false);
  EXPECT_EQ(sse::NewWriter(w), nullptr);
  EXPECT_EQ(w.Status, 0);
}

}  // namespace
