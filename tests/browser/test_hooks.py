"""Hooks: switching hooks on and off, their paths, and the picture of the run."""

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import ConsoleTest


class HooksTest(ConsoleTest):
    def chips(self, css):
        return [c.get_attribute("textContent") for c in self.find_all(css + " .chip")]

    def wait_chips(self, css, expected):
        self.wait(lambda: self.chips(css) == expected, f"{css} to read {expected}")

    def test_turning_a_hook_off_and_on_changes_the_flow(self):
        self.open("#/agent/planner/hooks")
        wraps = '#flow-picture [data-step="model_call"] .flow-wraps'
        self.wait_chips(wraps, ["tracing", "summarization"])
        self.wait_chips('#flow-picture [data-step="before_agent"]', ["todolist", "filesystem"])
        self.wait_chips('#flow-picture [data-step="tool_execution"] .flow-wraps', ["tracing", "filesystem"])
        self.assertEqual(self.chips("#agent-hooks"), ["tracing", "todolist", "filesystem", "summarization"])
        self.screenshot("console-hooks")

        # Off with the keyboard: the switch is a checkbox, Space flips it.
        switch = self.find("#hook-switch-tracing")
        self.assertTrue(switch.is_selected())
        switch.send_keys(Keys.SPACE)
        self.wait_chips(wraps, ["summarization"])
        self.wait_chips("#agent-hooks", ["todolist", "filesystem", "summarization"])
        self.wait_chips('#flow-picture [data-step="tool_execution"] .flow-wraps', ["filesystem"])
        self.assertFalse(self.find("#hook-switch-tracing").is_selected())
        self.assertEqual(self.api("GET", "/agents/planner")["hooks"], ["todolist", "filesystem", "summarization"])

        # And on again: tracing takes its default place, first.
        self.find('label[for="hook-switch-tracing"]').click()
        self.wait_chips(wraps, ["tracing", "summarization"])
        self.wait_chips("#agent-hooks", ["tracing", "todolist", "filesystem", "summarization"])

    def test_paths_of_a_configurable_hook(self):
        self.open("#/agent/coder/hooks")
        form = self.wait_for('.hook-item[data-hook="memory"] form.hook-paths')
        self.assertFalse(self.find("#hook-switch-memory").is_selected())
        box = form.find_element(By.CSS_SELECTOR, "textarea")
        box.send_keys("AGENTS.md")
        form.find_element(By.CSS_SELECTOR, "button").click()
        self.wait(lambda: self.find("#hook-switch-memory").is_selected(), "the memory hook on")
        self.wait_chips('#flow-picture [data-step="modify_request"]', ["memory"])
        self.assertEqual(self.api("GET", "/agents/coder")["hooks"][-1], "memory")

    def test_a_hook_that_cannot_be_made_says_why(self):
        self.open("#/agent/default/hooks")
        self.wait_for("#hook-switch-filesystem")
        self.wait_chips('#flow-picture [data-step="before_agent"]', ["todolist"])
        self.find('label[for="hook-switch-filesystem"]').click()
        self.wait_text("#hooks-error", "filesystem needs a workspace")
        self.wait(lambda: not self.find("#hook-switch-filesystem").is_selected() and self.find("#hook-switch-filesystem").is_enabled(), "the switch back off")
        self.assertNotIn("filesystem", self.chips("#agent-hooks"))
