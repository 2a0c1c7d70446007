"""The dynamic-DNS pages and views in headless Chromium, against the fake address echo and
the five fake providers on loopback."""

import json
import os
import shutil
import tempfile
import urllib.request

from browser import account
from browsertest import BrowserClass
from qvfixture import Fake, wait_for

PASSWORD = "Ddns-Admin-6"
# A record name and a provider's answer that must stay text wherever they are shown.
EVIL = "<img src=x onerror=window.__x=1></script><script>window.__x=2</script>"


def control(fake, path, body):
    data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{fake.port}{path}", data=data, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        r.read()


class DdnsPages(BrowserClass):
    script_timeout = 540
    accounts = [account("admin", PASSWORD, localFilePath="/")]

    @classmethod
    def prepare(cls):
        cls.fakes = []
        cls.echo_dir = tempfile.mkdtemp(prefix="qvhub-bddns-certs-")
        cls.fakes.append(Fake("echo_https.py", cls.echo_dir))
        echo = cls.fakes[0]
        cls.ali = Fake("alidns.py")
        cls.cf = Fake("cloudflare.py", "--token", "cf-tok")
        cls.dp = Fake("dnspod.py", "--key", "AKIDsys:dp-key")
        cls.ny = Fake("nameyun.py", "--user", "nyuser:ny-tok")
        cls.py = Fake("pubyun.py", "--user", "pyuser:py-pass")
        cls.fakes += [cls.ali, cls.cf, cls.dp, cls.ny, cls.py]
        control(cls.cf, "/_control/records", {"zone1": []})
        control(cls.dp, "/_control/records", {})
        control(cls.ny, "/_control/records", {})
        control(cls.py, "/_control/answer", "good " + EVIL)
        cls.home.set_endpoints(echoIPv4=[f"https://127.0.0.1:{echo.port}/v4"],
                               echoIPv6=[f"https://127.0.0.1:{echo.port}/v6"],
                               caFile=os.path.join(cls.echo_dir, "ca.pem"),
                               aliDns=f"http://127.0.0.1:{cls.ali.port}",
                               cloudflare=f"http://127.0.0.1:{cls.cf.port}",
                               tencentCloudDns=f"http://127.0.0.1:{cls.dp.port}",
                               nameYun=f"http://127.0.0.1:{cls.ny.port}",
                               pubyun=f"http://127.0.0.1:{cls.py.port}")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for f in getattr(cls, "fakes", []):
            f.stop()
        shutil.rmtree(cls.echo_dir, ignore_errors=True)

    def test_pages_and_views(self):
        wait_for(lambda: "externalIP = 203.0.113.7" in self.home.service_log(), 60, "externalIP")
        b = self.signed_in("admin", PASSWORD)
        # Added through the API: the pages' own checks keep names this long out.
        for path, form in (("/add-cloudflareDns", {"name": EVIL, "RR": "evil"}),
                           ("/add-pubyunDns", {"name": "evil"})):
            form.update(type="A", domainName="evil.example.com", flagStr="define",
                        value="198.51.100.50")
            status, _, body = b.post(path, **form)
            self.assertEqual(json.loads(body)["errCode"], 0, body)
        self.run_script("ddns.mjs", password=PASSWORD, evil=EVIL,
                        fakes={"ali": self.ali.port, "cf": self.cf.port, "dp": self.dp.port,
                               "ny": self.ny.port, "py": self.py.port})
