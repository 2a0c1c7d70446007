"""Two installations of the real service joined as relay and client, set up through the
web API only.

    pair = RelayPair()      # both started and joined; pair.remove() ends them
    pair.a, pair.b          # Installation objects
    pair.a.call("/select-server", name=pair.a_name)  -> (errCode, errMsg)

A turns its relay registry on (port `reg_port`, token `REG_TOKEN`), points its data centre
at that registry, sets its mapping server (127.0.0.1:`qvs_port`, token `QVS_TOKEN`), starts
it with global on and selects itself. B points its data centre at A's registry, waits until
A is listed in its "get-server" and selects A. Both log at debug level by default. Only the first
configuration file (web port, the administrator "admin" with password `ADMIN_PASSWORD`,
the log level) and conf/service.json (loopback endpoints, shortened relay timings) are
written before the start.

`RelayPair(a_timings=..., b_timings=..., log_level=...)` adds "relayTimings" entries of
each side and sets another log level.
`join_own_relay(installation, reg_port, qvs_port)` gives one installation A's part alone.
`Installation.publish(name, target_port)` adds a TCP mapping entry and returns its public
port on A once it runs."""

import json
import os
import re

from browser import Browser, account
from qvfixture import ProgramDir, free_port, wait_for, wait_for_port

ADMIN_PASSWORD = "Adm1n-pass"
REG_TOKEN = "regT0ken-4567"  # the registry's: 10 to 20 bytes
QVS_TOKEN = "qvsT0ken9"      # the mapping server's: 5 to 15 bytes
API = "/api/qv/v1"

# The data-centre loops register within a second or two instead of a minute.
DC_TIMINGS = {"dcRegisterRetry": 1000, "dcRegisterAgain": 1500, "dcIdleCheck": 500,
              "dcSelectPause": 100, "dcHeartbeat": 1000, "dcHeartbeatRetry": 1000,
              "dcRegisteredPoll": 100}


class Installation:
    """One service in a temporary program directory with a signed-in administrator."""

    def __init__(self, label, timings=None, log_level="debug"):
        self.label = label
        self.home = ProgramDir()
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.admin = None
        self.home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"username": "admin", "webPort": self.port, "webdavSwitch": False,
                      "loAuthLogin": False},
            "user": [account("admin", ADMIN_PASSWORD, localFilePath="/")],
            "log": {"level": log_level},
        })
        config = json.loads(self.home.read("conf", "service.json"))
        config["relayTimings"] = {**DC_TIMINGS, **(timings or {})}
        self.home.write_json(os.path.join("conf", "service.json"), config)

    def start(self):
        self.home.start()
        wait_for_port(self.port, timeout=60, proc=self.home.proc)
        self.admin = Browser(self.base)
        answer = self.admin.sign_in("admin", ADMIN_PASSWORD)
        assert answer["errCode"] == 0, (self.label, answer)

    def remove(self):
        if self.admin is not None:
            self.admin.close()
        self.home.remove()

    # --- the web API ---
    def call(self, path, **form):
        """(errCode, errMsg) of a POST by the administrator."""
        status, _, body = self.admin.post(path, **form)
        assert status == 200, (self.label, path, status, body)
        j = json.loads(body)
        return j["errCode"], j["errMsg"]

    def must(self, path, expected="success", **form):
        answer = self.call(path, **form)
        assert answer == (0, expected), (self.label, path, answer)

    def json(self, path):
        return self.admin.json(path)

    def servers(self, scope="all"):
        return self.json(f"/get-server?scope={scope}")

    def own_name(self):
        return self.servers()["Name"]

    def listed(self, name):
        """Whether the data centre lists that server name."""
        j = self.servers()
        return j["dataFlag"] and any(r["Name"] == name for r in j["data"] or [])

    def mappings(self):
        return {r["name"]: r for r in self.json(API + "/mapping-list")["data"] or []}

    def publish(self, name, target_port, mapping_port=None, timeout=30):
        """Adds a TCP entry to the loopback target; its public port once it runs."""
        mapping_port = free_port() if mapping_port is None else mapping_port
        answer = self.call(API + "/mapping", name=name, protocol="tcp",
                           targetIP="127.0.0.1", targetPort=str(target_port),
                           mappingPort=str(mapping_port))
        assert answer == (0, f"add {name} success!"), (self.label, answer)
        found = []

        def running():
            m = re.fullmatch(r"success\(mappingport:(\d+)\)",
                             self.mappings().get(name, {}).get("result", ""))
            if m:
                found.append(int(m.group(1)))
            return bool(m)

        wait_for(running, timeout, f"{self.label}: {name} published")
        return found[-1]

    # --- the files ---
    def cfg(self):
        return json.loads(self.home.read("conf", "qvhub.cfg"))

    def logs(self):
        """Everything under log/ and conf/userlog.data, as text."""
        text = ""
        for root, _, names in os.walk(self.home.file("log")):
            for n in sorted(names):
                with open(os.path.join(root, n), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        try:
            text += self.home.read("conf", "userlog.data")
        except FileNotFoundError:
            pass
        return text


class RelayPair:
    """A: relay registry, its own data centre, mapping server on (global), itself selected.
    B: data centre at A, A selected. Ports: `reg_port` (A's registry), `qvs_port` (A's
    mapping server). Names: `a_name`, `b_name` as registered."""

    def __init__(self, a_timings=None, b_timings=None, log_level="debug"):
        self.reg_port = free_port()
        self.qvs_port = free_port()
        self.a = Installation("A", a_timings, log_level)
        self.b = Installation("B", b_timings, log_level)
        try:
            self.a.start()
            self.b.start()
            self._join_a()
            self._join_b()
        except BaseException:
            self.remove()
            raise

    def _join_a(self):
        self.a_name = join_own_relay(self.a, self.reg_port, self.qvs_port)

    def _join_b(self):
        b = self.b
        b.must("/update-brServer", DCServerIP="127.0.0.1", DCServerPort=str(self.reg_port),
               DCServerToken=REG_TOKEN)
        self.b_name = b.own_name()
        wait_for(lambda: b.listed(self.a_name) and b.listed(self.b_name), 30,
                 "B registered and A listed at B")
        b.must("/select-server", name=self.a_name)

    def remove(self):
        self.b.remove()
        self.a.remove()


def join_own_relay(a, reg_port, qvs_port):
    """A runs the registry on reg_port, registers there, starts its mapping server on
    qvs_port (global) and selects itself; A's registered name."""
    a.must("/update-brServerService", BrServerServicePort=str(reg_port),
           BrServerServiceToken=REG_TOKEN)
    a.must("/update-brServer", DCServerIP="127.0.0.1", DCServerPort=str(reg_port),
           DCServerToken=REG_TOKEN)
    name = a.own_name()
    wait_for(lambda: a.listed(name), 30, "A registered at its own registry")
    # Right after the endpoint change the registry key is not back yet ("keys is null").
    form = {"ip": "127.0.0.1", "token": QVS_TOKEN, "port": str(qvs_port),
            "maxConnectNum": "10", "remark": "A", "secondToken": ""}
    wait_for(lambda: a.call("/update-local-server", **form) == (0, "success"), 30,
             "A's mapping server settings accepted")
    a.must("/start-qvs", **{"global": "on"})
    wait_for_port(qvs_port, timeout=10)
    a.must("/select-server", "connect self success", name=name)
    return name
