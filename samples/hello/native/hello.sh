#!/bin/sh
# The sample app: says hello and exits.
echo "Hello from the Vellant sample app."
