/*
 * Records the process's Prometheus metrics through free functions that all go to one lazily built
 * Catalogue. Each call looks up or creates the labelled series in its family, then increments it
 * or observes a value, and Text serializes the whole registry. The families register as the
 * Catalogue's members initialize, in declaration order, after the registry they need. The four
 * unlabelled series are created up front and kept as references. The catalogue is never freed, so
 * recording during process exit still reaches live objects.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Seconds, from a quick tool call to a long agent run.
const Histogram::BucketBoundaries kSeconds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// The registry and its families, made on first use and kept for the process's life.
struct Catalogue {
  // Declared first so that it is built before the families that register into it; reordering the
  // members would register into an unbuilt registry.
  prometheus::Registry registry;

  // The registry owns each family, so these references stay valid as long as the Catalogue does.
  Family<Counter>& httpRequests = BuildCounter()
                                      .Name("varnd_http_requests_total")
                                      .Help("HTTP requests answered, by route pattern and status")
                                      .Register(registry);
  // Histogram families take their bucket boundaries when a series is added, and every caller here
  // passes kSeconds.
  Family<Histogram>& httpDuration = BuildHistogram()
                                        .Name("varnd_http_request_duration_seconds")
                                        .Help("Time to answer an HTTP request, by route pattern")
                                        .Register(registry);
  // Labelled only by agent; the outcome is recorded on runsFinished.
  Family<Counter>& runsStarted =
      BuildCounter().Name("varnd_runs_started_total").Help("Agent runs started, by agent").Register(registry);
  Family<Counter>& runsFinished = BuildCounter()
                                      .Name("varnd_runs_finished_total")
                                      .Help("Agent runs finished, by agent and outcome")
                                      .Register(registry);
  // Observed at finish and keyed by agent alone, so every outcome shares one histogram per agent.
  Family<Histogram>& runDuration =
      BuildHistogram().Name("varnd_run_duration_seconds").Help("Length of agent runs, by agent").Register(registry);
  // One unlabelled series, moved up and down by RunsInProgress deltas.
  Family<Gauge>& runsInProgress =
      BuildGauge().Name("varnd_runs_in_progress").Help("Agent runs going on now").Register(registry);
  // One increment per ModelCall, with provider, model and outcome as labels.
  Family<Counter>& modelCalls = BuildCounter()
                                    .Name("varnd_model_calls_total")
                                    .Help("Model calls (each try), by provider, model and outcome")
                                    .Register(registry);
  Family<Histogram>& modelDuration = BuildHistogram()
                                         .Name("varnd_model_call_duration_seconds")
                                         .Help("Length of model calls, by provider and model")
                                         .Register(registry);
  // Observed only when ModelCall gets a ttftSeconds, so its count can be lower than
  // modelDuration's.
  Family<Histogram>& modelTTFT = BuildHistogram()
                                     .Name("varnd_model_time_to_first_token_seconds")
                                     .Help("Time to a model call's first streamed content, by provider and model")
                                     .Register(registry);
  Family<Counter>& inputTokens = BuildCounter()
                                     .Name("varnd_model_input_tokens_total")
                                     .Help("Input tokens the providers counted, by provider and model")
                                     .Register(registry);
  Family<Counter>& outputTokens = BuildCounter()
                                      .Name("varnd_model_output_tokens_total")
                                      .Help("Output tokens the providers counted, by provider and model")
                                      .Register(registry);
  // Labelled by provider only, unlike the other model families.
  Family<Counter>& modelRetries =
      BuildCounter().Name("varnd_model_retries_total").Help("Model calls tried again, by provider").Register(registry);
  Family<Counter>& toolCalls =
      BuildCounter().Name("varnd_tool_calls_total").Help("Tool calls, by tool and outcome").Register(registry);
  Family<Histogram>& toolDuration =
      BuildHistogram().Name("varnd_tool_call_duration_seconds").Help("Length of tool calls, by tool").Register(registry);
  // Unlabelled like runsInProgress, and moved by EventStreamsOpen.
  Family<Gauge>& eventStreams =
      BuildGauge().Name("varnd_event_streams_open").Help("Server-sent event streams open now").Register(registry);
  Family<Counter>& containerLaunches = BuildCounter()
                                           .Name("varnd_container_launches_total")
                                           .Help("Workspace container launches, by outcome")
                                           .Register(registry);
  // This counter and droppedSpans are fed through the prebuilt series below, never through a label
  // lookup.
  Family<Counter>& exportedSpans =
      BuildCounter().Name("varnd_trace_spans_exported_total").Help("Spans sent to the trace collector").Register(registry);
  Family<Counter>& droppedSpans = BuildCounter()
                                      .Name("varnd_trace_spans_dropped_total")
                                      .Help("Spans dropped: export queue full or collector unreachable")
                                      .Register(registry);

  // The metrics without labels exist from the start, so a scrape shows them at zero.
  Gauge& runsNow = runsInProgress.Add({});
  Gauge& streamsNow = eventStreams.Add({});
  Counter& exported = exportedSpans.Add({});
  Counter& dropped = droppedSpans.Add({});
};

Catalogue& catalogue() {
  // Built on first call; static initialization makes that first construction happen once even when
  // threads race.
  static Catalogue* c = new Catalogue;  // never destroyed: tasks may record while the process exits
  return *c;
}

// Label values are std::string, so every view is copied here.
std::string str(std::string_view s) { return std::string(s); }

}  // namespace

void HTTPRequest(std::string_view route, int status, double seconds) {
  auto& c = catalogue();
  // The status becomes text, so 404 gives "404", and each distinct route and status pair is a
  // series of its own.
  c.httpRequests.Add({{"route", str(route)}, {"status", std::to_string(status)}}).Increment();
  // Duration is keyed by route alone, so all statuses share one histogram.
  c.httpDuration.Add({{"route", str(route)}}, kSeconds).Observe(seconds);
}

void RunStarted(std::string_view agent) { catalogue().runsStarted.Add({{"agent", str(agent)}}).Increment(); }

void RunFinished(std::string_view agent, std::string_view outcome, double seconds) {
  auto& c = catalogue();
  // Add gives back the existing series when the labels match, so repeated calls reuse it.
  c.runsFinished.Add({{"agent", str(agent)}, {"outcome", str(outcome)}}).Increment();
  c.runDuration.Add({{"agent", str(agent)}}, kSeconds).Observe(seconds);
}

// A delta of -1 lowers the gauge, since Increment adds the value as given.
void RunsInProgress(int delta) { catalogue().runsNow.Increment(delta); }

void ModelCall(std::string_view provider, std::string_view model, std::string_view outcome, double seconds,
               std::optional<double> ttftSeconds) {
  auto& c = catalogue();
  c.modelCalls.Add({{"provider", str(provider)}, {"model", str(model)}, {"outcome", str(outcome)}}).Increment();
  c.modelDuration.Add({{"provider", str(provider)}, {"model", str(model)}}, kSeconds).Observe(seconds);
  // A call with no streamed content records no time to first token.
  if (ttftSeconds) c.modelTTFT.Add({{"provider", str(provider)}, {"model", str(model)}}, kSeconds).Observe(*ttftSeconds);
}

void ModelTokens(std::string_view provider, std::string_view model, int64_t input, int64_t output) {
  auto& c = catalogue();
  // Both counters are bumped on every call, even when one of the counts is 0.
  c.inputTokens.Add({{"provider", str(provider)}, {"model", str(model)}}).Increment(double(input));
  c.outputTokens.Add({{"provider", str(provider)}, {"model", str(model)}}).Increment(double(output));
}

void ModelRetry(std::string_view provider) { catalogue().modelRetries.Add({{"provider", str(provider)}}).Increment(); }

void ToolCall(std::string_view tool, std::string_view outcome, double seconds) {
  auto& c = catalogue();
  c.toolCalls.Add({{"tool", str(tool)}, {"outcome", str(outcome)}}).Increment();
  c.toolDuration.Add({{"tool", str(tool)}}, kSeconds).Observe(seconds);
}

void EventStreamsOpen(int delta) { catalogue().streamsNow.Increment(delta); }

void ContainerLaunch(std::string_view outcome) {
  catalogue().containerLaunches.Add({{"outcome", str(outcome)}}).Increment();
}

// Adds n straight to the prebuilt series, with no label lookup.
void ExportedSpans(int64_t n) { catalogue().exported.Increment(double(n)); }
void DroppedSpans(int64_t n) { catalogue().dropped.Increment(double(n)); }

std::string Text() {
  auto& c = catalogue();
  // Collect gathers every family in the registry, so the unlabelled series appear even before
  // anything has been recorded.
  return prometheus::TextSerializer().Serialize(c.registry.Collect());
}

}  // namespace metrics
