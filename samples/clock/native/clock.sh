#!/bin/sh
# The second sample app: tells the time and exits.
date
