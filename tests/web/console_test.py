#!/usr/bin/python3
"""The web console in a real headless Chromium against a real zarnexd.

Usage: console_test.py ZARNEXD [SCREENSHOT_FOLDER]

Starts zarnexd on a free loopback port with a data folder of its own (the three example jobs, an operator
and a viewer), drives the console through ChromeDriver and checks what an operator and a viewer see and may
do. With SCREENSHOT_FOLDER, each page is also saved there at 1280 and 390 pixels wide.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

ZARNEXD = None
SHOTS = None


class Server:
    """A real zarnexd of the test's own: init, a viewer, then serving on 127.0.0.1 with a free port."""

    def __init__(self, binary):
        self.data = tempfile.mkdtemp(prefix="zarnex-web-")
        init = subprocess.run([binary, "init", "--data", self.data, "--user", "admin", "--password-file", "-"],
                              capture_output=True, text=True, check=True)
        self.password = init.stdout.strip()
        subprocess.run([binary, "user", "add", "vera", "--role", "viewer", "--data", self.data],
                       input="viewer-password\n", text=True, check=True, capture_output=True)
        env = dict(os.environ)
        self.proc = subprocess.Popen([binary, "--data", self.data, "--listen", "127.0.0.1:0", "--allow-root-jobs"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        self.port = 0
        deadline = time.time() + 20
        while time.time() < deadline and not self.port:
            line = self.proc.stdout.readline()
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
        if not self.port:
            self.stop()
            raise RuntimeError("zarnexd did not start")
        self.url = "http://127.0.0.1:%d" % self.port

    def api(self, method, path, body=None, token=None):
        req = urllib.request.Request(self.url + "/api/v1/" + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.data, ignore_errors=True)


def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,900", "--user-data-dir=" + tempfile.mkdtemp(prefix="zarnex-chromium-")):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium will not start as root without it
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=opts)


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ZARNEXD)
        cls.driver = browser()
        cls.wait = WebDriverWait(cls.driver, 15)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()

    def setUp(self):
        self.driver.get(self.server.url + "/ui/")
        self.driver.execute_script("sessionStorage.clear()")
        self.driver.get(self.server.url + "/ui/#/")

    def shot(self, name):
        if not SHOTS:
            return
        for width, height in ((1280, 900), (390, 844)):
            self.driver.set_window_size(width, height)
            time.sleep(0.3)
            self.driver.save_screenshot(os.path.join(SHOTS, "%s-%d.png" % (name, width)))
        self.driver.set_window_size(1280, 900)

    def login(self, user, password):
        self.wait.until(ec.visibility_of_element_located((By.ID, "user"))).send_keys(user)
        self.driver.find_element(By.ID, "password").send_keys(password)
        self.driver.find_element(By.ID, "login").click()
        self.wait.until(ec.text_to_be_present_in_element((By.ID, "who"), user))

    def status(self):
        return self.driver.find_element(By.ID, "status").text

    def test_an_operator_sees_the_folders_runs_a_job_and_its_output_arrives(self):
        self.shot("login")
        self.login("admin", self.server.password)
        self.wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "details.folder")))
        folders = [s.text for s in self.driver.find_elements(By.CSS_SELECTOR, "details.folder > summary")]
        names = [f.split(" (")[0] for f in folders]
        self.assertEqual([n for n in names if n in ("Examples", "Maintenance", "Reports")],
                         ["Examples", "Maintenance", "Reports"], "the three example folders, in order")
        self.shot("jobs")
        self.driver.find_element(By.CSS_SELECTOR, "button[aria-label='Run Print the date']").click()
        self.wait.until(ec.url_contains("#/run/"))
        self.wait.until(ec.text_to_be_present_in_element((By.ID, "run-status"), "succeeded"))
        out = self.driver.find_element(By.ID, "output").text
        self.assertRegex(out, r"\d{4}|\d\d:\d\d", "the date's output is shown")
        self.shot("run")

    def test_a_long_runs_output_arrives_while_it_runs_and_cancel_ends_it(self):
        token = self.server.api("POST", "sessions", {"user": "admin", "password": self.server.password})["token"]
        job = self.server.api("POST", "jobs", {"definition": "[Variables]\r\nNAME = Ticker\r\nFOLDER_NAME = Live\r\n"
                                                             "COMMAND = for i in 1 2 3 4 5 6 7 8 9; do echo tick $i; sleep 1; done\r\n"},
                              token)["id"]
        self.login("admin", self.server.password)
        self.driver.get(self.server.url + "/ui/#/job/" + job)
        self.wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, "button[aria-label='Run Ticker now']"))).click()
        self.wait.until(ec.text_to_be_present_in_element((By.ID, "output"), "tick 2"))
        self.assertEqual(self.driver.find_element(By.ID, "run-status").text, "running",
                         "output arrived before the run ended")
        self.driver.find_element(By.CSS_SELECTOR, "button.danger").click()
        self.wait.until(ec.text_to_be_present_in_element((By.ID, "run-status"), "cancelled"))
        self.assertNotIn("tick 9", self.driver.find_element(By.ID, "output").text)

    def test_a_viewer_may_look_but_an_action_is_refused(self):
        self.login("vera", "viewer-password")
        self.wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "button[aria-label='Run Print the date']")))
        self.driver.find_element(By.CSS_SELECTOR, "button[aria-label='Run Print the date']").click()
        self.wait.until(lambda d: "is a viewer" in self.status())
        self.assertIn("error", self.driver.find_element(By.ID, "status").get_attribute("class"))
        self.assertNotIn("#/run/", self.driver.current_url)

    def test_markup_in_a_jobs_name_is_shown_as_text(self):
        token = self.server.api("POST", "sessions", {"user": "admin", "password": self.server.password})["token"]
        name = "<script>window.zxInjected=1</script><b>bold</b>"
        job = self.server.api("POST", "jobs", {"definition": "[Variables]\r\nNAME = %s\r\nFOLDER_NAME = Odd\r\n"
                                                             "COMMAND = true\r\n" % name}, token)["id"]
        self.login("admin", self.server.password)
        self.driver.get(self.server.url + "/ui/#/job/" + job)
        # The heading is drawn again once the job is read: it is found anew at each look.
        self.wait.until(ec.text_to_be_present_in_element((By.TAG_NAME, "h1"), name))
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, name)
        self.assertIsNone(self.driver.execute_script("return window.zxInjected"))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "h1 b, h1 script"), [])
        props = {dt.text: dt.find_element(By.XPATH, "following-sibling::dd[1]").text
                 for dt in self.driver.find_elements(By.CSS_SELECTOR, "dl.props dt")}
        self.assertEqual(props.get("NAME"), name, "the properties list the job's own values")
        self.assertEqual(props.get("COMMAND"), "true")
        self.shot("job")

    def test_a_cross_site_form_post_is_refused(self):
        # Another site's page can post a form to the server, but cannot give it the session's token.
        jobs_before = len(self.server.api("GET", "jobs", token=self.server.api(
            "POST", "sessions", {"user": "admin", "password": self.server.password})["token"])["jobs"])
        self.login("admin", self.server.password)
        evil = tempfile.NamedTemporaryFile("w", suffix=".html", delete=False)
        evil.write("<form id=f method=post action='%s/api/v1/jobs' enctype='text/plain'>"
                   "<input name='{\"definition\":\"[Variables]\\r\\nNAME' value='forged\"}'></form>"
                   "<script>document.getElementById('f').submit()</script>" % self.server.url)
        evil.close()
        self.driver.get("file://" + evil.name)
        self.wait.until(lambda d: "401" in d.page_source or "kNotConnected" in d.page_source or
                        "code" in d.page_source)
        os.unlink(evil.name)
        token = self.server.api("POST", "sessions", {"user": "admin", "password": self.server.password})["token"]
        self.assertEqual(len(self.server.api("GET", "jobs", token=token)["jobs"]), jobs_before)

    def test_the_console_answers_with_a_strict_content_security_policy(self):
        with urllib.request.urlopen(self.server.url + "/ui/", timeout=10) as r:
            csp = r.headers.get("Content-Security-Policy", "")
            self.assertIn("default-src 'none'", csp)
            self.assertIn("frame-ancestors 'none'", csp)
            self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")


class JobLogPageTest(unittest.TestCase):
    """The job log page the desktop client shows, read in a real Chromium at a desktop's and a phone's width."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(ZARNEXD)
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()

    def test_each_runs_header_is_above_its_output_and_nothing_needs_sideways_scrolling(self):
        token = self.server.api("POST", "sessions", {"user": "admin", "password": self.server.password})["token"]
        command = ("echo short line; printf 'x%.0s' $(seq 1 400); echo; "
                   "echo a long line of words that goes on and on well past the width of any phone held upright")
        job = self.server.api("POST", "jobs", {"definition": "[Variables]\r\nNAME = Wide output\r\n"
                                                             "COMMAND = %s\r\n" % command}, token)["id"]
        for _ in range(2):
            self.assertEqual(self.server.api("POST", "jobs/%s/run" % job, {"wait": True}, token)["code"], 1)
        page = self.server.api("GET", "jobs/%s/log" % job, token=token)["log"]
        path = tempfile.NamedTemporaryFile("w", suffix=".html", delete=False)
        path.write(page)
        path.close()
        try:
            for width, height in ((1280, 900), (390, 844)):
                self.driver.set_window_size(width, height)
                self.driver.get("file://" + path.name)
                time.sleep(0.3)
                if SHOTS:
                    self.driver.save_screenshot(os.path.join(SHOTS, "joblog-%d.png" % width))
                wide = self.driver.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
                self.assertLessEqual(wide, 0, "the page scrolls sideways at %d pixels" % width)
                blocks = self.driver.execute_script(
                    "return [...document.querySelectorAll('pre')].map(p => {"
                    "  const h = p.previousElementSibling;"
                    "  return [h ? h.tagName : '', h ? h.getBoundingClientRect().bottom : 0,"
                    "          p.getBoundingClientRect().top, h ? h.textContent : ''];})")
                self.assertEqual(len(blocks), 2, "one output block per run")
                for tag, header_bottom, output_top, text in blocks:
                    self.assertEqual(tag, "H2")
                    self.assertLessEqual(header_bottom, output_top, "the header is above the output")
                    for label in ("Started", "Ended", "Duration", "Status", "Exit code"):
                        self.assertIn(label, text)
        finally:
            os.unlink(path.name)


if __name__ == "__main__":
    ZARNEXD = sys.argv[1]
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=[sys.argv[0], "-v"])
