"""What the browser tests run against: varnd processes started from a build directory,
a headless Chromium driven through chromedriver, and the base class of the tests with
its waiting helpers. Every wait is on a condition, with a deadline."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")
WAIT_SECONDS = 15

# Settings of the test's own environment that would change what varnd does.
FOREIGN_SETTINGS = (
    "VARN_GATEWAY_URL", "ALLOWED_HOSTS", "ALLOWED_ORIGINS", "TAVILY_API_KEY", "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL", "OLLAMA_BASE_URL", "GATEWAY_BASE_URL", "GATEWAY_API_KEY", "DEFAULT_MODEL",
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "SHELL_ENV_PASS", "SANDBOX_HEALTH_RETRIES", "DOCKER_HOST", "DATABASE_URL",
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, what):
    """Polls condition() until it answers something true; for waits outside a browser."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def http_json(method, url, body=None, token=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=10) as resp:
        text = resp.read().decode()
        return json.loads(text) if text.strip() else None


class Varnd:
    """One varnd process, serving the repository's static/ directory."""

    def __init__(self, binary, repo_root, work_dir, name, env, config):
        self.binary = binary
        self.repo_root = repo_root
        self.env = env
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.config = os.path.join(work_dir, name + ".yaml")
        self.log_path = os.path.join(work_dir, name + ".log")
        with open(self.config, "w") as f:
            f.write(config)
        self.proc = None

    def start(self):
        env = dict(self.env, HOST="127.0.0.1", PORT=str(self.port))
        log = open(self.log_path, "a")
        # static/ is found relative to the working directory.
        self.proc = subprocess.Popen(
            [self.binary, "-config", self.config], cwd=self.repo_root, env=env, stdout=log, stderr=subprocess.STDOUT
        )
        log.close()
        wait_until(self._healthy, 20, f"varnd on port {self.port} (log: {self.log_path})")

    def _healthy(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"varnd exited with status {self.proc.returncode}; log: {self.log_path}")
        try:
            with urllib.request.urlopen(self.url + "/health", timeout=2) as resp:
                return resp.status == 200
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def kill(self):
        """Ends the process at once, as a crash would: open streams just drop."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.kill()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


class Setup:
    """Everything the tests share, made once by run.py."""

    def __init__(self, build_dir, repo_root, standins):
        self.build_dir = os.path.abspath(build_dir)
        self.repo_root = repo_root
        self.standins = standins
        self.screenshots = os.path.join(self.build_dir, "browser-screenshots")
        os.makedirs(self.screenshots, exist_ok=True)
        for old in os.listdir(self.screenshots):  # pictures of an earlier run would mislead
            if old.endswith(".png"):
                os.remove(os.path.join(self.screenshots, old))
        self.work = tempfile.mkdtemp(prefix="varnd-browser-")
        self.workspaces = os.path.join(self.work, "workspaces")
        self.docker_state = os.path.join(self.work, "docker")
        os.makedirs(self.docker_state)
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(repo_root, "tests", "browser", "docker-standin"), os.path.join(bin_dir, "docker"))
        env = {k: v for k, v in os.environ.items() if k not in FOREIGN_SETTINGS}
        env.update(
            PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
            OPENAI_BASE_URL=standins.url + "/v1",
            OPENAI_API_KEY="stand-in-key",
            DEFAULT_MODEL="openai:standin-1",
            FAKE_DOCKER_STATE=self.docker_state,
            FAKE_DOCKER=os.path.join(repo_root, "tests", "support", "fake-docker"),
            SANDBOX_HEALTH_RETRIES="1",
        )
        self.downloads = os.path.join(self.work, "downloads")
        os.makedirs(self.downloads)
        self.driver = None  # one browser for every test: starting one takes seconds
        binary = os.path.join(self.build_dir, "varnd")
        self.local = Varnd(binary, repo_root, self.work, "local", env, self._agents_file())
        self.gateway = Varnd(binary, repo_root, self.work, "gateway", dict(env, VARN_GATEWAY_URL=standins.url), self._agents_file())

    def _agents_file(self):
        ws = self.workspaces
        return f"""defaults:
  model: openai:standin-1
agents:
  default:
    name: Assistant
    system_prompt: You answer briefly and use tools when they help.
    tools: [calculate, current_datetime]
  coder:
    name: Coder
    system_prompt: You work with the files of your workspace.
    tools: [calculate]
    backend: {{type: local, workdir: {ws}}}
  planner:
    name: Planner
    system_prompt: You plan.
    backend: {{type: local, workdir: {ws}}}
  sandboxed:
    name: Sandboxed
    system_prompt: You run code in a sandbox.
    backend: {{type: local, workdir: {ws}}}
"""

    def start(self):
        self.local.start()
        # Every agent gets the stand-in's "lookup" tool, which the model stand-in calls in parallel.
        http_json(
            "POST",
            self.local.url + "/agents/tools/register",
            {
                "name": "lookup",
                "description": "Looks a term up.",
                "parameters": {"type": "object", "properties": {"term": {"type": "string"}}},
                "callback_url": self.standins.url,
            },
        )

    def browser(self):
        if self.driver is None:
            self.driver = new_driver(self.downloads)
        return self.driver

    def close(self):
        if self.driver is not None:
            self.driver.quit()  # first: its open event streams would hold up the servers' shutdown
        self.local.stop()
        self.gateway.stop()
        shutil.rmtree(self.work, ignore_errors=True)


SETUP = None  # set by run.py before the tests run


def new_driver(download_dir):
    options = Options()
    options.binary_location = CHROMIUM
    for arg in (
        "--headless=new",
        "--no-sandbox",  # the tests run as root in CI
        "--disable-dev-shm-usage",
        "--disable-gpu",
        "--window-size=1366,900",
        "--force-color-profile=srgb",
        "--no-first-run",
        "--disable-extensions",
        "--lang=en-US",
    ):
        options.add_argument(arg)
    options.add_experimental_option(
        "prefs", {"download.default_directory": download_dir, "download.prompt_for_download": False}
    )
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    return driver


class ConsoleTest(unittest.TestCase):
    """A test against SETUP in the shared browser; open() starts from empty storage."""

    server = None  # a Varnd; the local-mode one unless a class says otherwise

    @classmethod
    def setUpClass(cls):
        cls.setup = SETUP
        if cls.server is None:
            cls.server = SETUP.local
        cls.downloads = SETUP.downloads
        cls.driver = SETUP.browser()

    def run(self, result=None):
        # A failing test leaves a picture of the page it failed on.
        failed_before = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > failed_before:
            try:
                self.screenshot("FAILED-" + self.id().rsplit(".", 2)[-2] + "-" + self._testMethodName)
            except Exception:  # the browser may be what failed
                pass

    # ---- navigation and waiting ----

    def open(self, fragment="", fresh=True):
        """Loads the console at #fragment; fresh forgets what earlier tests of the class
        left in the browser's storage (threads, the token)."""
        if fresh:
            self.driver.get(self.server.url + "/health")
            self.driver.execute_script("localStorage.clear(); sessionStorage.clear();")
        self.driver.get(self.server.url + "/" + fragment)
        self.wait_for(".agent-item")

    def wait(self, condition, what, timeout=WAIT_SECONDS):
        # The console redraws lists as answers arrive; an element found a moment ago may be
        # gone, which only means: look again.
        return WebDriverWait(
            self.driver, timeout, poll_frequency=0.05, ignored_exceptions=(StaleElementReferenceException,)
        ).until(lambda d: condition(), message=what)

    def wait_for(self, css, what=None, timeout=WAIT_SECONDS):
        """The first visible element that matches css."""

        def visible():
            for el in self.driver.find_elements(By.CSS_SELECTOR, css):
                if el.is_displayed():
                    return el
            return None

        return self.wait(visible, what or "a visible " + css, timeout)

    def wait_text(self, css, text, timeout=WAIT_SECONDS):
        """The first element matching css whose text contains text."""

        def match():
            for el in self.driver.find_elements(By.CSS_SELECTOR, css):
                if text in el.get_attribute("textContent"):
                    return el
            return None

        return self.wait(match, f"{css} containing {text!r}", timeout)

    def wait_gone(self, css, what=None, timeout=WAIT_SECONDS):
        self.wait(
            lambda: not any(el.is_displayed() for el in self.driver.find_elements(By.CSS_SELECTOR, css)),
            what or "no visible " + css,
            timeout,
        )

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.find(css).get_attribute("textContent")

    def screenshot(self, name):
        self.driver.save_screenshot(os.path.join(self.setup.screenshots, name + ".png"))

    def api(self, method, path, body=None, token=None):
        return http_json(method, self.server.url + path, body, token)
