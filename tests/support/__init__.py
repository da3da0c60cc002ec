"""What the tests share: the harness module (harness.py) and, beside it, the C++ support library
and the canned installer service."""
