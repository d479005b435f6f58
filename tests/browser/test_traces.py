"""Traces: the list, and one trace's timeline with its spans' details."""

import json

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import ConsoleTest


class TracesTest(ConsoleTest):
    def test_timeline_of_a_run_with_parallel_tool_calls(self):
        self.open("#/agent/default/chat")
        box = self.wait_for("#chat-input")
        box.send_keys("lookup alpha beta", Keys.ENTER)
        link = self.wait_for(".run-footer a.trace-link")
        trace_id = link.get_attribute("href").rsplit("/", 1)[1]
        link.click()

        self.wait(lambda: self.driver.current_url.endswith("#/agent/default/traces/" + trace_id), "the trace's address")
        self.wait_text("#trace-title", "Trace of default · stream")
        self.wait_for(f'#trace-rows tr.open[data-trace-id="{trace_id}"]')
        self.wait_text("#trace-facts", trace_id)

        # Two model calls, and the two lookups of one answer side by side on their own lanes.
        tools = self.wait(lambda: self.find_all("#timeline .span-mark.tool") if len(self.find_all("#timeline .span-mark.tool")) == 2 else None, "two tool bars")
        self.assertEqual(len(self.find_all("#timeline .span-mark.model")), 2)
        self.assertEqual(sorted(t.get_attribute("data-lane") for t in tools), ["0", "1"])
        bars = [t.find_element(By.CSS_SELECTOR, "rect") for t in tools]
        left = [float(b.get_attribute("x")) for b in bars]
        right = [x + float(b.get_attribute("width")) for x, b in zip(left, bars)]
        self.assertLess(max(left), min(right), "the parallel calls overlap on the time axis")
        self.assertGreater(len(self.find_all("#timeline .span-mark.event")), 0)
        self.screenshot("console-trace")

        # A tool bar's details: its metadata, as the tracing hook wrote it.
        tools[0].click()
        detail = self.wait_for("#span-detail")
        self.wait_text("#span-detail h3", "lookup")
        meta = json.loads(detail.find_element(By.CSS_SELECTOR, "pre.span-meta").text)
        self.assertEqual(meta["tool_name"], "lookup")
        self.assertIn(meta["tool_args"]["term"], ("alpha", "beta"))
        self.assertIn("found in the stand-in's dictionary", meta["output"])

        # A model bar, chosen with the keyboard, shows the input event recorded for it.
        first_model = self.find_all("#timeline .span-mark.model")[0]
        self.driver.execute_script("arguments[0].focus()", first_model)
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait_text("#span-detail h3", "model → lookup, lookup")
        self.wait_text("#span-detail .span-events", "llm.input")
        self.screenshot("console-trace-span")

    def test_list_filters_by_agent(self):
        self.api("POST", "/agents/coder/invoke", {"messages": [{"role": "user", "content": "hello coder"}]})
        self.open("#/agent/default/traces")
        self.wait_for("#trace-rows tr")
        self.assertTrue(self.find("#traces-this-agent").is_selected())
        agents = lambda: {r.find_elements(By.CSS_SELECTOR, "td")[1].text for r in self.find_all("#trace-rows tr[data-trace-id]")}
        self.assertNotIn("coder", agents())
        self.find("#traces-this-agent").click()
        self.wait(lambda: "coder" in agents(), "the coder's trace in the list")
        row = next(r for r in self.find_all("#trace-rows tr[data-trace-id]") if r.find_elements(By.CSS_SELECTOR, "td")[1].text == "coder")
        self.assertEqual(row.find_elements(By.CSS_SELECTOR, "td")[2].text, "invoke")
        self.assertEqual(row.find_elements(By.CSS_SELECTOR, "td")[5].text, "ok")
