#!/bin/sh
echo "Hello from zelkor 1.1"
