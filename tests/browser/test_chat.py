"""Chat: streamed answers, tool cards, threads kept in the browser, stopping a run."""

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import ConsoleTest


class ChatTest(ConsoleTest):
    def setUp(self):
        self.open("#/agent/default/chat")
        self.wait_for("#chat-input")

    def send(self, text):
        box = self.find("#chat-input")
        box.send_keys(text)
        box.send_keys(Keys.ENTER)

    def wait_run_end(self, count):
        """Waits until count runs of the thread on screen have ended, well or not."""
        self.wait(
            lambda: len(self.find_all(".run-footer, .chat-error")) >= count and self.find("#send-button").is_displayed(),
            f"{count} runs to end",
        )

    def test_answer_streams_in_with_a_tool_card_and_a_trace_link(self):
        self.send("calc 6*7")
        card = self.wait_for('.tool-card[data-tool="calculate"][data-state="done"]')
        self.assertIn('"expression": "6*7"', card.find_element(By.CSS_SELECTOR, ".tool-input").text)
        self.assertEqual(card.find_element(By.CSS_SELECTOR, ".tool-output").text, "42")
        self.wait_text(".msg.assistant .bubble", "The result is 42.")
        footer = self.wait_for(".run-footer")
        self.assertRegex(footer.text, r"Finished in \d")
        link = footer.find_element(By.CSS_SELECTOR, "a.trace-link")
        self.assertRegex(link.get_attribute("href"), r"#/agent/default/traces/[0-9a-f]{32}$")
        # The card comes before the answer that used its result.
        items = [el.get_attribute("class") for el in self.find_all("#chat-log > *")]
        self.assertEqual(items, ["msg user", "tool-card", "msg assistant", "run-footer"])
        self.screenshot("console-chat")

    def test_long_tool_output_is_folded(self):
        self.send("lookup long")
        card = self.wait_for('.tool-card[data-tool="lookup"][data-state="done"]')
        fold = card.find_element(By.CSS_SELECTOR, "details.tool-fold")
        self.assertIsNone(fold.get_attribute("open"))
        self.assertIn("40 lines", fold.find_element(By.CSS_SELECTOR, "summary").get_attribute("textContent"))
        fold.find_element(By.CSS_SELECTOR, "summary").click()
        self.wait(lambda: "line 40:" in card.find_element(By.CSS_SELECTOR, ".tool-output").text, "the unfolded output")

    def test_thread_is_kept_across_a_reload_and_continues_on_the_server(self):
        self.send("first words")
        self.wait_text(".msg.assistant .bubble", "Turn 1: you said “first words”.")
        self.wait_run_end(1)
        thread_id = self.text("#thread-id")
        self.assertRegex(thread_id, r"^[0-9a-f]{32}$")

        self.driver.refresh()
        self.wait_text(".msg.assistant .bubble", "Turn 1: you said “first words”.")
        self.assertEqual(self.text("#thread-id"), thread_id)
        self.send("second words")
        # The stand-in model counts the user messages it was sent: the server continued the thread.
        self.wait_text(".msg.assistant .bubble", "Turn 2: you said “second words”.")
        self.wait_run_end(2)

        self.find("#new-thread-button").click()
        self.wait(lambda: self.text("#thread-id") != thread_id, "a new thread id")
        self.wait_for(".chat-empty")
        self.send("elsewhere")
        self.wait_text(".msg.assistant .bubble", "Turn 1: you said “elsewhere”.")
        self.wait_run_end(1)

        # Back to the first thread through the picker.
        options = self.find_all("#thread-select option")
        self.assertEqual(len(options), 2)
        first = next(o for o in options if o.get_attribute("value") == thread_id)
        self.assertTrue(first.text.startswith("first words"))
        first.click()
        self.wait(lambda: self.text("#thread-id") == thread_id, "the first thread")
        bubbles = [b.text for b in self.find_all(".msg .bubble")]
        self.assertEqual(bubbles, ["first words", "Turn 1: you said “first words”.", "second words", "Turn 2: you said “second words”."])

    def test_stopping_a_run_cancels_it_on_the_server(self):
        cancelled_before = self.setup.standins.cancelled_streams
        cancelled_traces = lambda: {
            t["trace_id"] for t in self.api("GET", "/agents/traces?limit=50") if "cancel" in t.get("error", "").lower()
        }
        traces_before = cancelled_traces()
        self.send("slow")
        # Text shows while the model is still writing.
        self.wait(lambda: self.text(".msg.assistant .bubble").count("tick") >= 3, "streamed pieces")
        self.assertTrue(self.find("#stop-button").is_displayed())
        self.assertFalse(self.find("#send-button").is_displayed())
        self.find("#stop-button").click()
        self.wait_for(".run-footer.stopped")
        self.wait_for("#send-button")
        # Closing the stream cancelled the run: the model call was cut off, and the run's
        # trace holds the cancellation.
        self.wait(lambda: self.setup.standins.cancelled_streams > cancelled_before, "the model call to be cut off")
        self.wait(lambda: cancelled_traces() - traces_before, "the run's trace, ended by the cancellation")

    def test_keyboard_errors_and_markup(self):
        box = self.find("#chat-input")
        box.send_keys("line one")
        box.send_keys(Keys.SHIFT, Keys.ENTER)
        box.send_keys("line two")
        self.assertEqual(box.get_attribute("value"), "line one\nline two")
        self.assertEqual(self.find_all(".msg.user"), [])
        box.send_keys(Keys.ENTER)
        self.wait_text(".msg.user .bubble", "line one\nline two")
        self.wait_run_end(1)

        self.send("fail now")
        error = self.wait_text(".chat-error", "LLM")
        self.assertIn("the stand-in model is out of order", error.text)
        self.wait_run_end(2)

        markup = "<img src=x onerror=alert(1)><b>bold</b>"
        self.send(markup)
        self.wait_text(".msg.assistant .bubble", "<b>bold</b>")
        self.assertEqual(self.find_all("#chat-log b, #chat-log img"), [])
