"""Agents: the list with each agent's description, and creating an agent."""

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import ConsoleTest


class AgentsTest(ConsoleTest):
    def test_lists_agents_and_describes_the_selected_one(self):
        self.open()
        # With no agent in the address the console opens the default agent's chat.
        self.wait(lambda: self.driver.current_url.endswith("#/agent/default/chat"), "the default agent")
        ids = [a.get_attribute("data-agent-id") for a in self.find_all(".agent-item")]
        self.assertTrue({"default", "coder", "planner", "sandboxed"} <= set(ids), ids)
        self.wait_text("#agent-title", "Assistant")
        self.assertEqual(self.text("#agent-model"), "openai:standin-1")
        self.assertEqual([c.text for c in self.find_all("#agent-tools .chip")], ["calculate", "current_datetime"])
        self.assertEqual([c.text for c in self.find_all("#agent-hooks .chip")], ["tracing", "todolist", "summarization"])
        self.assertEqual(self.text("#agent-backend"), "none (no workspace)")

        self.find('.agent-item[data-agent-id="coder"]').click()
        self.wait_text("#agent-title", "Coder")
        self.wait_text("#agent-status", "launched")
        self.assertEqual(self.text("#agent-backend"), "local directory")
        self.assertIn("filesystem", [c.text for c in self.find_all("#agent-hooks .chip")])
        self.assertEqual(self.find('.agent-item[aria-current="page"]').get_attribute("data-agent-id"), "coder")

    def test_create_an_agent_and_chat_with_it(self):
        self.open("#/agent/default/chat")
        self.find("#new-agent-button").click()
        form = self.wait_for("#agent-form")
        form.find_element(By.NAME, "agent_id").send_keys("events")
        form.find_element(By.NAME, "name").send_keys("Helper")
        form.find_element(By.CSS_SELECTOR, "#agent-create-button").click()
        # An id that a route of the API shadows is refused before anything is sent.
        self.wait_text("#agent-form-error", "taken by a route of the API")

        agent_id = form.find_element(By.NAME, "agent_id")
        agent_id.clear()
        agent_id.send_keys("helper")
        form.find_element(By.NAME, "model").send_keys("openai:standin-2")
        form.find_element(By.NAME, "system_prompt").send_keys("Help briefly.")
        self.wait_for('#agent-tool-choices input[value="calculate"]').click()
        self.screenshot("console-new-agent")
        form.find_element(By.CSS_SELECTOR, "#agent-create-button").click()

        self.wait_gone("#agent-dialog")
        self.wait(lambda: self.driver.current_url.endswith("#/agent/helper/chat"), "the new agent's chat")
        self.wait_text("#agent-title", "Helper")
        self.assertEqual(self.text("#agent-model"), "openai:standin-2")
        self.assertEqual([c.text for c in self.find_all("#agent-tools .chip")], ["calculate"])
        self.wait_for('.agent-item[data-agent-id="helper"]')

        box = self.find("#chat-input")
        box.send_keys("hi helper", Keys.ENTER)
        self.wait_text(".msg.assistant .bubble", "Turn 1: you said “hi helper”.")
        sent = self.setup.standins.model_requests[-1]
        self.assertEqual(sent["model"], "standin-2")
        self.assertEqual(sent["messages"][0], {"role": "system", "content": "Help briefly."})
