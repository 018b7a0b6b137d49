"""Takes five messages from one sample server on 127.0.0.1 through the
installed wheel: wheel_client.py PORT. Prints "received 5 messages" and the
library it loaded; exit status 0 when all five came."""

import sys

import ovra_tcp_client

received = 0
with ovra_tcp_client.Client([ovra_tcp_client.Endpoint(1, "127.0.0.1", int(sys.argv[1]), b"dummy-token")]) as client:
    # Five messages, or 50 reads that each waited 200 ms in vain.
    for _ in range(50):
        if client.read(1, timeout=0.2) is not None:
            received += 1
        if received == 5:
            break
print(f"ovra_tcp_client {ovra_tcp_client.__version__} from {ovra_tcp_client.__file__}")
print(f"received {received} messages")
sys.exit(0 if received == 5 else 1)
