// sharectl stats: reads the statistics topic and prints each record (one JSON object a line) as
// it arrives.
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace sharectl {
namespace {

const char* kStatsUsage =
    "usage: sharectl stats (--bootstrap HOST:PORT | --bootstrap-file FILE) [--topic NAME]\n"
    "                      [--from-beginning] [--count N] [--timeout MS]\n"
    "  --bootstrap HOST:PORT  the Kafka cluster\n"
    "  --bootstrap-file FILE  read the bootstrap address from this file (kafka-dev writes it)\n"
    "  --topic NAME           the statistics topic (default share_statistics)\n"
    "  --from-beginning       print the records already in the topic too\n"
    "  --count N              stop after N records (default: run until interrupted)\n"
    "  --timeout MS           stop with status 1 when no record came for this long (default: wait)\n";

}  // namespace

// Reads the options, finds the address, asks the cluster for the topic's partitions, assigns them
// all to one consumer and then prints records until the count or the time-out is reached. Wrong
// usage returns 2, and a Kafka failure during set-up or a time-out returns 1.
int CmdStats(int argc, char** argv) {
  std::string bootstrap, file, topic = "share_statistics";
  bool from_beginning = false;
  long count = -1, timeout_ms = -1;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value while a keeps the option's name, which the error messages still
    // need.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "sharectl stats: " << a << " needs a value\n" << kStatsUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        std::cout << kStatsUsage;
        return 0;
      } else if (a == "--bootstrap") bootstrap = next();
      else if (a == "--bootstrap-file") file = next();
      else if (a == "--topic") topic = next();
      else if (a == "--from-beginning") from_beginning = true;
      else if (a == "--count") count = std::stol(next());
      else if (a == "--timeout") timeout_ms = std::stol(next());
      else {
        std::cerr << "sharectl stats: unknown argument " << a << "\n" << kStatsUsage;
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "sharectl stats: " << a << " wants a number\n";
      return 2;
    }
  }
  // An address given with --bootstrap wins over the file. Only the file's first line is read, and
  // a file that cannot be opened leaves the address empty for the check below.
  if (bootstrap.empty() && !file.empty()) {
    std::ifstream in(file);
    std::getline(in, bootstrap);
  }
  if (bootstrap.empty()) {
    std::cerr << "sharectl stats: no bootstrap address\n" << kStatsUsage;
    return 2;
  }

  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstrap, err);
  // librdkafka's KafkaConsumer refuses to start without a group id, even though the partitions are
  // assigned by hand.
  conf->set("group.id", "sharectl-stats", err);
  // No offsets are stored, so the starting point of each run depends on --from-beginning alone.
  conf->set("enable.auto.commit", "false", err);
  conf->set("log_level", "3", err);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer) {
    std::cerr << "sharectl stats: " << err << "\n";
    return 1;
  }
  // Every partition, assigned directly (no group coordination): at its start or its end.
  RdKafka::Metadata* md = nullptr;
  std::unique_ptr<RdKafka::Topic> t(RdKafka::Topic::create(consumer.get(), topic, nullptr, err));
  // Asks about this one topic only and waits up to 10 seconds for the answer.
  if (RdKafka::ErrorCode e = consumer->metadata(false, t.get(), &md, 10000); e != RdKafka::ERR_NO_ERROR) {
    std::cerr << "sharectl stats: metadata: " << RdKafka::err2str(e) << "\n";
    return 1;
  }
  // On success the metadata belongs to the caller, and this owner frees it on each return below.
  std::unique_ptr<RdKafka::Metadata> md_owner(md);
  std::vector<RdKafka::TopicPartition*> parts;
  for (const auto* tm : *md->topics()) {
    if (tm->topic() != topic) continue;
    if (tm->err() != RdKafka::ERR_NO_ERROR) {
      std::cerr << "sharectl stats: topic " << topic << ": " << RdKafka::err2str(tm->err()) << "\n";
      return 1;
    }
    for (const auto* pm : *tm->partitions()) {
      parts.push_back(RdKafka::TopicPartition::create(
          topic, pm->id(), from_beginning ? RdKafka::Topic::OFFSET_BEGINNING : RdKafka::Topic::OFFSET_END));
    }
  }
  if (parts.empty()) {
    std::cerr << "sharectl stats: topic " << topic << " has no partitions\n";
    return 1;
  }
  consumer->assign(parts);
  // assign() works on its own copy of the list, so the objects made above are released here.
  RdKafka::TopicPartition::destroy(parts);

  long seen = 0;
  // Starting the clock here makes --timeout count from the assignment until the first record, and
  // from the latest record after that.
  auto last = std::chrono::steady_clock::now();
  // A negative count, the default, never ends the loop, and a count of 0 ends it before anything
  // is read.
  while (count < 0 || seen < count) {
    // The short wait lets the time-out test below run several times a second when the topic is
    // idle: with --timeout 1000 the command gives up roughly 1000 to 1200 ms after the last
    // record.
    std::unique_ptr<RdKafka::Message> m(consumer->consume(200));
    if (m->err() == RdKafka::ERR_NO_ERROR) {
      std::cout.write(static_cast<const char*>(m->payload()), static_cast<std::streamsize>(m->len()));
      // std::endl also flushes, so a program reading from a pipe gets each record at once.
      std::cout << std::endl;
      ++seen;
      last = std::chrono::steady_clock::now();
      continue;
    }
    // An empty wait and the end of a partition are normal here. Other errors are printed, but the
    // loop goes on and leaves it to the time-out to stop.
    if (m->err() != RdKafka::ERR__TIMED_OUT && m->err() != RdKafka::ERR__PARTITION_EOF) {
      std::cerr << "sharectl stats: " << m->errstr() << "\n";
    }
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(timeout_ms)) {
      std::cerr << "sharectl stats: no record for " << timeout_ms << " ms\n";
      consumer->close();
      return 1;
    }
  }
  consumer->close();
  return 0;
}

}  // namespace sharectl
