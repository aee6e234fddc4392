# A one-shot query to the mDNS group from an ordinary port (a legacy resolver): prints
# "reply <source address> <answer count> <raw reply in hex>" or "error <reason>".
import socket
import struct

query = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
for label in ["_kdswgw", "_tcp", "local"]:
    query += bytes([len(label)]) + label.encode()
query += b"\x00" + struct.pack(">HH", 12, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(query, ("224.0.0.251", 5353))
try:
    data, addr = s.recvfrom(9000)
    ident, flags, qd, an = struct.unpack(">HHHH", data[:8])
    print("reply %s id=%04x an=%d %s" % (addr[0], ident, an, data.hex()))
except Exception as e:
    print("error", e)
