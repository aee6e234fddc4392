# Browses for the gateway's service type with python-zeroconf (an mDNS implementation not
# ours) and writes what it sees, one line per event, to the output file:
#   added <name> <port> <txt as key=value,...>
#   removed <name>
# Ends after the first removal or after the time limit.
import sys
import threading
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

out_path, limit = sys.argv[1], float(sys.argv[2])
done = threading.Event()
lock = threading.Lock()


def write(line):
    with lock, open(out_path, "a") as f:
        f.write(line + "\n")


def handler(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, timeout=5000)
        if info is None:
            write("added " + name + " ? ?")
            return
        txt = ",".join(
            k.decode() + "=" + (v.decode() if v is not None else "")
            for k, v in sorted(info.properties.items()))
        write("added %s %d %s" % (name, info.port, txt))
    elif state_change is ServiceStateChange.Removed:
        write("removed " + name)
        done.set()


zc = Zeroconf(ip_version=IPVersion.V4Only)
write("ready")
browser = ServiceBrowser(zc, "_kdswgw._tcp.local.", handlers=[handler])
done.wait(limit)
zc.close()
