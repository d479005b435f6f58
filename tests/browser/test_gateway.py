"""Gateway mode: the console asks for a bearer token, sends it on every call, asks again
on a 401, and keeps its events stream going across a dropped connection."""

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import harness
from harness import ConsoleTest
from standins import ADMIN_TOKEN, VIEWER_TOKEN


class GatewayTest(ConsoleTest):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.SETUP.gateway
        cls.server.start()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        # Away from the page first: its events stream would hold up the server's shutdown.
        cls.driver.get("about:blank")
        cls.server.stop()

    def open_without_token(self):
        self.driver.get(self.server.url + "/health")
        self.driver.execute_script("localStorage.clear(); sessionStorage.clear();")
        self.driver.get(self.server.url + "/")

    def enter_token(self, token):
        self.wait_for("#token-dialog")
        box = self.find("#token-input")
        box.clear()
        box.send_keys(token, Keys.ENTER)

    def sign_in(self, token):
        self.open_without_token()
        self.enter_token(token)
        self.wait_gone("#token-dialog")
        self.wait_for(".agent-item")
        self.wait_text("#events-state", "live")

    def test_token_is_asked_for_and_sent_on_every_call(self):
        self.open_without_token()
        self.wait_text("#token-reason", "missing or invalid Authorization header")
        self.wait_text("#events-state", "needs a token")
        self.screenshot("console-token")

        self.enter_token("not-a-token")
        # The gateway refuses it: the console asks again, with the server's reason.
        self.wait_text("#token-reason", "invalid token")
        self.wait_for("#token-dialog")

        self.enter_token(ADMIN_TOKEN)
        self.wait_gone("#token-dialog")
        self.wait_text("#agent-title", "Assistant")
        self.wait_text("#events-state", "live")
        self.assertEqual(self.driver.execute_script("return sessionStorage.getItem('varnd.token')"), ADMIN_TOKEN)
        self.assertEqual(self.text("#token-button"), "Token ✓")

        box = self.find("#chat-input")
        box.send_keys("hello gateway", Keys.ENTER)
        self.wait_text(".msg.assistant .bubble", "Turn 1: you said “hello gateway”.")

    def test_server_refusals_show_in_the_create_dialog(self):
        self.sign_in(VIEWER_TOKEN)
        self.find("#new-agent-button").click()
        form = self.wait_for("#agent-form")
        form.find_element(By.NAME, "agent_id").send_keys("mine")
        form.find_element(By.CSS_SELECTOR, "#agent-create-button").click()
        self.wait_text("#agent-form-error", "admin role required")
        self.assertTrue(self.find("#agent-dialog").is_displayed())

    def test_events_stream_reconnects_after_a_drop(self):
        self.sign_in(ADMIN_TOKEN)
        self.server.kill()
        self.wait_text("#events-state", "reconnecting in")
        self.server.start()
        self.wait_text("#events-state", "live", timeout=30)
