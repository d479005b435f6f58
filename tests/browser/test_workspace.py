"""Workspace: files of the agent's backend, and switching the backend with the container
status followed live."""

import errno
import os

from selenium.webdriver.common.by import By

from harness import ConsoleTest, wait_until


class WorkspaceFilesTest(ConsoleTest):
    def test_upload_list_read_and_download(self):
        # A file in a subdirectory, put there through the API.
        self.api("GET", "/agents/coder")  # makes the user's backend
        self.api("PUT", "/agents/files/upload", {"agent_id": "coder", "path": "docs/readme.md", "content": "# Notes\n"})

        self.open("#/agent/coder/workspace")
        self.wait_for('#ws-entries tr.dir[data-name="docs"]')

        upload = os.path.join(self.setup.work, "notes-to-upload.txt")
        content = "hello from the browser\nsecond line: ünïcode\n"
        with open(upload, "w", encoding="utf-8") as f:
            f.write(content)
        self.find("#ws-upload").send_keys(upload)
        row = self.wait_for('#ws-entries tr.file[data-name="notes-to-upload.txt"]')
        self.wait_text("#ws-message", "Uploaded notes-to-upload.txt")
        self.assertEqual(row.find_element(By.CSS_SELECTOR, "td.num").text, f"{len(content.encode())} B")

        row.find_element(By.CSS_SELECTOR, "button.entry").click()
        viewer = self.wait_for("#ws-viewer")
        self.wait(lambda: self.text("#ws-file-content") == content, "the file's content")
        self.assertTrue(self.text("#ws-file-path").endswith("/local/notes-to-upload.txt"))
        self.screenshot("console-workspace")

        self.find("#ws-download").click()
        saved = os.path.join(self.downloads, "notes-to-upload.txt")
        wait_until(lambda: os.path.exists(saved), 15, "the downloaded file")
        with open(saved, encoding="utf-8") as f:
            self.assertEqual(f.read(), content)
        self.assertTrue(viewer.is_displayed())

        # Into the subdirectory and back by the breadcrumbs.
        self.find('#ws-entries tr.dir[data-name="docs"] button.entry').click()
        self.wait_for('#ws-entries tr.file[data-name="readme.md"]')
        self.assertEqual([c.text for c in self.find_all("#ws-crumbs .crumb")], ["workspace", "docs"])
        self.find_all("#ws-crumbs .crumb")[0].click()
        self.wait_for('#ws-entries tr.file[data-name="notes-to-upload.txt"]')

    def test_agent_without_backend_says_how_to_get_one(self):
        self.open("#/agent/default/workspace")
        message = self.wait_text("#ws-message", "agent has no executable backend")
        self.assertIn("Switch to a local directory or a container", message.text)
        self.assertEqual(self.text("#backend-type"), "none (no workspace)")


class BackendSwitchTest(ConsoleTest):
    def release_launch(self, gate):
        """Lets the held container launch go on: the fake docker client reads the gate
        FIFO to its end. Opening it for writing succeeds once the reader is there."""

        def open_writer():
            try:
                return os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno == errno.ENXIO:  # no reader yet
                    return None
                raise

        fd = wait_until(open_writer, 15, "the launch to wait at the gate")
        os.write(fd, b"ok\n")
        os.close(fd)

    def test_switch_to_container_shows_the_launch_live(self):
        gate = os.path.join(self.setup.docker_state, "run-gate")
        os.mkfifo(gate)
        self.addCleanup(os.remove, gate)
        self.open("#/agent/sandboxed/workspace")
        self.wait_text("#container-status", "launched")
        self.assertEqual(self.text("#backend-type"), "local directory")
        self.assertEqual(self.find('[data-mode="local"]').get_attribute("aria-pressed"), "true")

        self.wait_text("#events-state", "live")
        self.find('[data-mode="remote"]').click()
        self.wait_text("#container-status", "launching")
        self.wait_text("#backend-type", "container")
        self.wait_text("#agent-status", "launching")
        self.assertEqual(self.find('[data-mode="remote"]').get_attribute("aria-pressed"), "true")
        self.wait_text("#ws-message", "The container is starting")
        self.screenshot("console-backend-launching")

        # Nothing on the page is touched from here: the change arrives through /agents/events.
        self.release_launch(gate)
        self.wait_text("#container-status", "launched")
        self.wait_text("#agent-status", "launched")
        self.wait(lambda: "starting" not in self.text("#ws-message"), "the files of the started container")
        self.assertEqual(self.find('.agent-item[data-agent-id="sandboxed"] .status-dot').get_attribute("data-status"), "launched")
        self.assertTrue(os.path.isdir(os.path.join(self.setup.docker_state, "containers", "varn-sandbox-local")))
