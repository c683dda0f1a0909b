// The SQL plugin: one connection string per database, e.g. "sqlite:vantorel.db".
import { invoke, pluginKey } from './ipc';

export interface QueryResult {
  rowsAffected: number;
  lastInsertId?: number;
}

export class Database {
  private constructor(readonly path: string) {}

  // Opens the database; the first load of "sqlite:vantorel.db" applies the
  // migrations.
  static async load(db: string): Promise<Database> {
    const path = await invoke<string>(pluginKey('sql', 'load'), { db });
    return new Database(path ?? db);
  }

  execute(query: string, values: unknown[] = []): Promise<QueryResult> {
    return invoke<QueryResult>(pluginKey('sql', 'execute'), { db: this.path, query, values });
  }

  select<T = Record<string, unknown>[]>(query: string, values: unknown[] = []): Promise<T> {
    return invoke<T>(pluginKey('sql', 'select'), { db: this.path, query, values });
  }

  close(): Promise<boolean> {
    return invoke<boolean>(pluginKey('sql', 'close'), { db: this.path });
  }
}

export const APP_DATABASE = 'sqlite:vantorel.db';
