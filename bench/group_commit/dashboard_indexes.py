#!/usr/bin/python3
"""The dashboard's three queries over a file as the service writes it, with
and without the two indexes that serve them (per user: classified_folder,
and processed_at newest first), through the system's SQLite.

Usage: dashboard_indexes.py [records=400000]

Half of the records belong to one heavy user, the rest to 200 others. Prints
the query plan and the milliseconds per query for the heavy user and for a
light one, before and after the indexes are created.
"""
import os
import random
import sqlite3
import sys
import tempfile
import time

LABELS = ["Important", "eCommerce", "Notifications", "Finance", "Social", "Spam", "Other"]
QUERIES = [
    ("folder counts", "SELECT `classified_folder` AS `folder`, count(*) AS `count` FROM `processed_emails` "
                      "WHERE `user_id` = ? GROUP BY `classified_folder`"),
    ("total", "SELECT count(*) FROM `processed_emails` WHERE `user_id` = ?"),
    ("last processed", "SELECT `processed_at` FROM `processed_emails` WHERE `user_id` = ? "
                       "ORDER BY `processed_at` DESC, `id` LIMIT 1"),
]


def measure(c, tag):
    for name, q in QUERIES:
        plan = " / ".join(r[3] for r in c.execute("EXPLAIN QUERY PLAN " + q, (1,)))
        times = []
        for user in (1, 5):
            c.execute(q, (user,)).fetchall()
            began = time.perf_counter()
            for _ in range(5):
                c.execute(q, (user,)).fetchall()
            times.append((time.perf_counter() - began) / 5 * 1000)
        print("  %-7s %-15s heavy user %8.2f ms  light user %6.2f ms  plan: %s" % (tag, name, times[0], times[1], plan))


def main():
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 400000
    with tempfile.TemporaryDirectory() as d:
        c = sqlite3.connect(os.path.join(d, "quillet.db"))
        c.executescript(
            "CREATE TABLE `processed_emails` (`id` integer PRIMARY KEY AUTOINCREMENT,`user_id` integer NOT NULL,"
            "`message_id` text NOT NULL,`uid` integer NOT NULL,`from` text,`subject` text,`received_date` datetime,"
            "`classified_folder` text NOT NULL,`confidence_score` integer DEFAULT 0,`ai_response` text,"
            "`moved` numeric DEFAULT false,`test_mode` numeric DEFAULT false,`error` text,`processed_at` datetime);"
            "CREATE INDEX `idx_processed_emails_user_id` ON `processed_emails`(`user_id`);"
            "CREATE INDEX `idx_processed_emails_message_id` ON `processed_emails`(`message_id`);")
        rnd = random.Random(7)
        rows = []
        for i in range(records):
            user = 1 if i % 2 == 0 else rnd.randint(2, 201)
            stamp = "2026-01-%02d %02d:%02d:%02d.%d+00:00" % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60,
                                                             i % 60, i % 1000 + 1)
            rows.append((user, "<m%d@example.test>" % i, i, "shop@example.test", "Order %d" % i, stamp,
                         LABELS[i % 7], 90, "", 1, 0, "", stamp))
        c.executemany("INSERT INTO `processed_emails` (`user_id`,`message_id`,`uid`,`from`,`subject`,"
                      "`received_date`,`classified_folder`,`confidence_score`,`ai_response`,`moved`,`test_mode`,"
                      "`error`,`processed_at`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
        c.commit()
        print("dashboard_indexes: %d records, half of them one user's, SQLite %s" % (records, sqlite3.sqlite_version))
        measure(c, "before")
        c.execute("CREATE INDEX `idx_processed_emails_user_id_classified_folder` ON `processed_emails`"
                  "(`user_id`,`classified_folder`)")
        c.execute("CREATE INDEX `idx_processed_emails_user_id_processed_at` ON `processed_emails`"
                  "(`user_id`,`processed_at` DESC)")
        c.commit()
        measure(c, "after")


if __name__ == "__main__":
    main()
