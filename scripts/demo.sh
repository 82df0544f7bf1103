#!/usr/bin/env bash
# The tour of the staged deliverables.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "dist/ holds:"
find dist -type f -o -type l | sort
