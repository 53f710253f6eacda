#!/usr/bin/env bash
# The pages hold together (tools/check-docs): every relative link in a tracked Markdown page
# reaches a file or heading that exists and the files and tests it names exist, no page names a
# path of one machine, commit hashes and test counts come only from a page program, the pages a
# program writes are what it writes from data measured at the code HEAD has (bench/page --check),
# and the Debian changelog made from NEWS.md is plain text. Needs no build.
# SPDX-License-Identifier: MIT
set -euo pipefail
cd "$(dirname "$0")/../.."

. .ci/lib/need-package.sh
need_package 15-docs "command -v python3 && command -v git" python3 git || exit 1
out=$(python3 tools/check-docs) && status=0 || status=$?
printf '%s\n' "${out}" | sed 's/^check-docs: /15-docs: /'
exit "${status}"
