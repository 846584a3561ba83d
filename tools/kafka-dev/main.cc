// kafka-dev: a Kafka broker for the development stack. Runs librdkafka's mock cluster (a real
// Kafka protocol peer, in memory), creates the statistics topic, writes the bootstrap address
// to --bootstrap-file (the mock picks its own ports) and stays up until signalled.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

const char* kUsage =
    "usage: kafka-dev --bootstrap-file FILE [--topic NAME] [--partitions N] [--brokers N]\n"
    "  --bootstrap-file FILE  write the cluster's bootstrap address (HOST:PORT,...) here\n"
    "  --topic NAME           topic to create (default share_statistics)\n"
    "  --partitions N         its partitions (default 3)\n"
    "  --brokers N            brokers in the cluster (default 1)\n";

}  // namespace

int main(int argc, char** argv) {
  std::string file, topic = "share_statistics";
  int partitions = 3, brokers = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "kafka-dev: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (a == "--bootstrap-file") file = next();
      else if (a == "--topic") topic = next();
      else if (a == "--partitions") partitions = std::stoi(next());
      else if (a == "--brokers") brokers = std::stoi(next());
      else {
        std::cerr << "kafka-dev: unknown argument " << a << "\n" << kUsage;
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "kafka-dev: " << a << " wants a number\n";
      return 2;
    }
  }
  if (file.empty() || topic.empty() || partitions < 1 || brokers < 1) {
    std::cerr << kUsage;
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The mock cluster lives on a client handle; a producer that is never used serves.
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    std::cerr << "kafka-dev: " << err << "\n";
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, brokers);
  if (!cluster) {
    std::cerr << "kafka-dev: cannot start the mock cluster\n";
    rd_kafka_destroy(rk);
    return 1;
  }
  if (rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster, topic.c_str(), partitions, 1); e) {
    std::cerr << "kafka-dev: create topic " << topic << ": " << rd_kafka_err2str(e) << "\n";
    return 1;
  }
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
  {
    // Written whole under a temporary name, then renamed: a reader never sees half an address.
    const std::string tmp = file + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    out << bootstrap << "\n";
    out.close();
    if (!out || std::rename(tmp.c_str(), file.c_str()) != 0) {
      std::cerr << "kafka-dev: cannot write " << file << "\n";
      return 1;
    }
  }
  std::cout << "kafka-dev: " << bootstrap << " topic " << topic << " (" << partitions << " partitions)" << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
